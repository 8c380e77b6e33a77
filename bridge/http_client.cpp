#include "bridge/http_client.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/fatal.h"
#include "app/text.h"
#include "bridge/curl_handles.h"
#include "bridge/form_reader.h"
#include "bridge/multipart.h"
#include "bridge/proxy_environment.h"
#include "bridge/root_certificates.h"
#include "bridge/url.h"

namespace zuno::http {

const char* const user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Zuno-Messenger/0.1.0";

namespace {

constexpr long connect_limit_ms = 15000;
constexpr int max_redirects = 10;

using Clock = std::chrono::steady_clock;

void ensure_curl_initialised() {
  static const bool initialised = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      fatal("unable to build the HTTP client: libcurl initialisation failed");
    }
    return true;
  }();
  (void)initialised;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Scheme, host and port of an absolute URL, as libcurl parses it.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  CurlText owner(text);
  return std::string(text);
}

Result<Origin, std::string> parse_origin(const std::string& url) {
  using Out = Result<Origin, std::string>;
  ensure_curl_initialised();
  CurlUrl handle{curl_url()};
  if (!handle) return Out::failure("out of memory");
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return Out::failure(std::string("invalid URL: ") + curl_url_strerror(code));
  }
  Origin origin;
  origin.scheme = url_part(handle.get(), CURLUPART_SCHEME).value_or("");
  if (origin.scheme != "http" && origin.scheme != "https") {
    return Out::failure("URL scheme is not allowed: " + origin.scheme);
  }
  auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Out::failure("URL has no host");
  origin.host = *host;
  origin.port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return origin;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_content_header(std::string_view name) {
  for (std::string_view content : {"Content-Type", "Content-Length", "Content-Encoding",
                                   "Content-Language", "Content-Location", "Transfer-Encoding"}) {
    if (equal_ignoring_case(name, content)) return true;
  }
  return false;
}

Error shut_down_error(const std::string& url) {
  return Error{ErrorKind::request, url, {"the client profile has been shut down"}};
}

}  // namespace

namespace detail {

// A completed waiter: the handler with its value, ready to run on its executor.
struct Ready {
  virtual ~Ready() = default;
  virtual void run() = 0;
};

// Completions made during one turn of the engine's loop. They are posted together, one post per
// executor, because each post wakes a worker thread, which costs more than the resumptions.
class Resumptions {
 public:
  void add(asio::any_io_executor executor, std::unique_ptr<Ready> ready) {
    for (auto& [batch_executor, batch] : batches_) {
      if (batch_executor == executor) {
        batch.push_back(std::move(ready));
        return;
      }
    }
    batches_.emplace_back(std::move(executor), std::vector<std::unique_ptr<Ready>>{});
    batches_.back().second.push_back(std::move(ready));
  }

  void post_all() {
    for (auto& [executor, batch] : batches_) {
      asio::post(executor, [batch = std::move(batch)]() mutable {
        for (auto& ready : batch) ready->run();
      });
    }
    batches_.clear();
  }

 private:
  std::vector<std::pair<asio::any_io_executor, std::vector<std::unique_ptr<Ready>>>> batches_;
};

// One-shot completion of an awaiting coroutine from any thread. The coroutine always resumes
// through a post to its own executor, never inline, so completing under a lock is safe.
template <class T>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the resumption at once, or adds it to `batch` when one is given.
  void complete(T value, Resumptions* batch = nullptr) {
    impl_->set(std::move(value));
    asio::any_io_executor executor = impl_->executor();
    std::unique_ptr<Ready> ready(impl_.release());
    if (batch) {
      batch->add(std::move(executor), std::move(ready));
    } else {
      asio::post(executor, [ready = std::move(ready)] { ready->run(); });
    }
  }

 private:
  struct Base : Ready {
    virtual asio::any_io_executor executor() = 0;
    virtual void set(T value) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
    asio::any_io_executor executor() override { return work.get_executor(); }
    void set(T v) override { value.emplace(std::move(v)); }
    void run() override {
      work.reset();
      std::move(handler)(std::move(*value));
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    std::optional<T> value;
  };
  std::unique_ptr<Base> impl_;
};

// Suspends the calling coroutine until the waiter handed to `hand_over` is completed.
template <class T, class HandOver>
asio::awaitable<T> wait_for(HandOver hand_over) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&hand_over](auto handler) { hand_over(Waiter<T>(std::move(handler))); },
      asio::use_awaitable);
}

struct Head {
  std::uint16_t status;
  std::vector<Header> headers;
};

using HeadResult = Result<Head, Error>;
using ChunkResult = Result<std::optional<std::string>, Error>;
using RestResult = Result<std::string, Error>;

class Engine;

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Filled by `send` before the transfer is queued; afterwards only the engine's thread touches
  // these. `request` is the current hop: redirects change its method, address, headers and body.
  Request request;
  std::optional<FormReader> form;  // the form that request.file became; libcurl reads it in place
  std::optional<Origin> origin;    // of request.url, when already parsed
  Engine* engine = nullptr;
  std::optional<Clock::time_point> deadline;
  int redirects = 0;
  CurlEasy easy;
  CurlSlist header_lines;
  char error_text[CURL_ERROR_SIZE] = {};
  std::vector<Header> head_headers;
  bool final_head = false;  // the head handed to the caller has arrived
  bool redirect_head = false;
  std::optional<Head> ready_head;  // marked, handed over once the current libcurl call returns

  // Shared with the awaiting side.
  std::mutex lock;
  Waiter<HeadResult> head_waiter;
  Waiter<ChunkResult> chunk_waiter;
  Waiter<RestResult> rest_waiter;
  bool collect = false;  // read_to_end: the body accumulates here instead of pausing per chunk
  std::string collected;
  // One chunk that arrived while nobody was asking; the next one pauses the transfer. This is
  // what lets a small body be read without another round trip to the engine's thread.
  std::optional<std::string> held;
  bool paused = false;  // written under the lock by the engine's thread
  bool finished = false;
  std::optional<Error> failure;
};

class Engine {
 public:
  enum class Command { start, resume, abandon };

  explicit Engine(bool direct) : direct_(direct) {
    ensure_curl_initialised();
    shared_root_store();
    multi_.reset(curl_multi_init());
    share_.reset(curl_share_init());
    if (!multi_ || !share_) fatal("unable to build the HTTP client: out of memory");
    // Every libcurl call of a profile happens on its own thread, so the share handle needs no
    // lock callbacks. Cookies make the jar; DNS and TLS sessions just save round trips.
    for (curl_lock_data data :
         {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (curl_share_setopt(share_.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) {
        fatal("unable to build the HTTP client: cannot share the cookie jar");
      }
    }
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 64L);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), direct_ ? "zuno-http-direct" : "zuno-http");
      run();
    });
  }

  ~Engine() { stop(); }

  void stop() {
    {
      std::lock_guard guard(queue_lock_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_.get(), easy);
      fail_waiters(*transfer, shut_down_error(transfer->request.url));
    }
    active_.clear();
    for (auto& [command, transfer] : queue_)
      fail_waiters(*transfer, shut_down_error(transfer->request.url));
    queue_.clear();
  }

  void submit(Command command, std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard guard(queue_lock_);
      if (!stopping_) {
        queue_.emplace_back(command, std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      fail_waiters(*transfer, shut_down_error(transfer->request.url));
      return;
    }
    if (sleeping_.exchange(false)) curl_multi_wakeup(multi_.get());
  }

  bool direct() const { return direct_; }

 private:
  static void fail_waiters(Transfer& transfer, const Error& error) {
    std::unique_lock guard(transfer.lock);
    auto head = std::move(transfer.head_waiter);
    auto chunk = std::move(transfer.chunk_waiter);
    auto rest = std::move(transfer.rest_waiter);
    transfer.finished = true;
    if (!transfer.failure) transfer.failure = error;
    guard.unlock();
    if (head) head.complete(HeadResult::failure(error));
    if (chunk) chunk.complete(ChunkResult::failure(error));
    if (rest) rest.complete(RestResult::failure(error));
  }

  void run() {
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands;
    for (;;) {
      {
        std::lock_guard guard(queue_lock_);
        if (stopping_) return;
        commands.swap(queue_);
      }
      for (auto& [command, transfer] : commands) {
        switch (command) {
          case Command::start:
            start_hop(std::move(transfer));
            break;
          case Command::resume:
            resume(*transfer);
            break;
          case Command::abandon:
            if (remove(transfer->easy.get())) give_back(std::move(transfer->easy));
            break;
        }
      }
      commands.clear();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        finish(easy, code);
      }
      hand_over_heads();
      resumptions_.post_all();
      // Announced before the queue is checked, so a command queued after the check always
      // finds the flag set and wakes the poll.
      sleeping_.store(true);
      bool idle;
      {
        std::lock_guard guard(queue_lock_);
        idle = queue_.empty() && !stopping_;
      }
      // Wakes at libcurl's own next timeout, on socket activity or on curl_multi_wakeup.
      if (idle) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
      sleeping_.store(false);
    }
  }

  void hand_over_heads() {
    for (auto& transfer : heads_ready_) {
      std::unique_lock guard(transfer->lock);
      auto head = std::move(transfer->head_waiter);
      guard.unlock();
      if (head && transfer->ready_head) {
        head.complete(std::move(*transfer->ready_head), &resumptions_);
      }
      transfer->ready_head.reset();
    }
    heads_ready_.clear();
  }

  // Easy handles are kept for the next request: a fresh one allocates its transfer buffers
  // again, which costs more than the rest of a small request.
  // A handle with the settings every request of the profile shares; the per-request ones are
  // all set again by start_hop, so a handle needs no reset between requests.
  CurlEasy take_easy() {
    if (!spare_easy_.empty()) {
      CurlEasy easy = std::move(spare_easy_.back());
      spare_easy_.pop_back();
      return easy;
    }
    CurlEasy easy(curl_easy_init());
    if (!easy) return easy;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy.get(), option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, share_.get());
    // An empty file name switches the cookie engine on without reading anything.
    set(CURLOPT_COOKIEFILE, "");
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl: it keeps a custom method across 301 to 303
    // and carries no notion of which headers to drop.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, user_agent);
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // No certificate file or directory of the machine: the built-in store comes in through
    // the SSL context callback.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_context);
    set(CURLOPT_HEADERFUNCTION, &Engine::on_header);
    set(CURLOPT_WRITEFUNCTION, &Engine::on_body);
    if (!ok) easy.reset();
    return easy;
  }

  void give_back(CurlEasy easy) {
    if (easy && spare_easy_.size() < max_spare_easy) spare_easy_.push_back(std::move(easy));
  }

  // Takes the handle out of the multi. A transfer removed before its end has its connection
  // closed by libcurl rather than returned to the pool.
  std::shared_ptr<Transfer> remove(CURL* easy) {
    auto found = active_.find(easy);
    if (found == active_.end()) return nullptr;
    auto transfer = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_.get(), easy);
    return transfer;
  }

  void resume(Transfer& transfer) {
    if (!active_.contains(transfer.easy.get())) return;
    {
      std::lock_guard guard(transfer.lock);
      if (!transfer.paused) return;
      transfer.paused = false;
    }
    // The held chunk is delivered from inside this call, to a waiter that is already in place.
    curl_easy_pause(transfer.easy.get(), CURLPAUSE_CONT);
  }

  void fail_head(Transfer& transfer, Error error) {
    std::unique_lock guard(transfer.lock);
    auto head = std::move(transfer.head_waiter);
    guard.unlock();
    if (head) head.complete(HeadResult::failure(std::move(error)), &resumptions_);
  }

  void start_hop(std::shared_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    std::optional<long> timeout_ms;
    if (t.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
      if (left.count() <= 0) {
        fail_head(t,
                  Error{ErrorKind::timeout, t.request.url, {"the request's time limit ran out"}});
        return;
      }
      timeout_ms = static_cast<long>(left.count());
    }
    std::string proxy;
    if (!direct_) {
      if (!t.origin) {
        auto origin = parse_origin(t.request.url);
        if (!origin) {
          fail_head(t, Error{ErrorKind::builder, t.request.url, {origin.error()}});
          return;
        }
        t.origin = std::move(origin).value();
      }
      proxy = proxy_for(t.origin->scheme, t.origin->host);
    }

    t.easy = take_easy();
    t.header_lines = CurlSlist();
    t.head_headers.clear();
    t.final_head = false;
    t.redirect_head = false;
    t.ready_head.reset();
    t.error_text[0] = '\0';
    if (!t.easy) {
      fail_head(t, Error{ErrorKind::request, t.request.url, {"out of memory"}});
      return;
    }
    CURL* easy = t.easy.get();
    const Request& r = t.request;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_URL, r.url.c_str());
    // The address is already in its final form; libcurl must not resolve dot segments again.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_ERRORBUFFER, t.error_text);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_TIMEOUT_MS, timeout_ms.value_or(0L));
    // Set even when empty: the empty text is what stops libcurl reading the environment itself.
    set(CURLOPT_PROXY, proxy.c_str());
    // Every setting a previous request on this handle may have changed is set again.
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOBODY, r.method == "HEAD" ? 1L : 0L);
    bool custom = r.method != "HEAD" && (r.method != "GET" || r.body || t.form);
    set(CURLOPT_CUSTOMREQUEST, custom ? r.method.c_str() : static_cast<const char*>(nullptr));
    bool has_content_type = false;
    for (const Header& header : r.headers) {
      if (equal_ignoring_case(header.name, "Content-Type")) has_content_type = true;
      // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
      std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      ok = ok && t.header_lines.append(line.c_str());
    }
    ok = ok && set_form_body(easy, t.form ? &*t.form : nullptr);
    if (r.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      set(CURLOPT_POSTFIELDS, r.body->data());
      // A body gets no form-urlencoded type that its sender didn't choose.
      if (!has_content_type) ok = ok && t.header_lines.append("Content-Type:");
    }
    // libcurl would announce bodies over 1 MiB with "Expect: 100-continue" and then wait for
    // the server.
    ok = ok && t.header_lines.append("Expect:");
    set(CURLOPT_HTTPHEADER, t.header_lines.get());
    if (!ok) {
      fail_head(t, Error{ErrorKind::builder, r.url, {"the request could not be configured"}});
      return;
    }
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      fail_head(t, Error{ErrorKind::request, r.url, {"the request could not be queued"}});
      return;
    }
    active_.emplace(easy, std::move(transfer));
  }

  // CURLOPT_SSL_CTX_FUNCTION: every connection verifies against the one shared store.
  static CURLcode on_ssl_context(CURL*, void* ssl_context, void*) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), shared_root_store());
    return CURLE_OK;
  }

  // CURLOPT_HEADERFUNCTION: collects the head and marks the final one. libcurl reports a
  // timeout the same way before and after the head, so this mark is what tells "no response"
  // from "the body failed".
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (t.final_head) return length;  // trailers
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      t.head_headers.clear();
      t.redirect_head = false;
      return length;
    }
    if (trim_ows(line).empty()) {
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) {
        t.head_headers.clear();
        return length;
      }
      bool has_location = false;
      for (const Header& header : t.head_headers) {
        if (equal_ignoring_case(header.name, "Location")) has_location = true;
      }
      if (is_followed_redirect(status) && has_location) {
        t.redirect_head = true;
        return length;
      }
      t.final_head = true;
      // Handed over after libcurl returns: a small body and the transfer's end usually arrive
      // in the same call, and the caller then reads them without another trip to this thread.
      t.ready_head = Head{static_cast<std::uint16_t>(status), std::move(t.head_headers)};
      t.engine->heads_ready_.push_back(t.shared_from_this());
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.head_headers.empty()) {
      t.head_headers.back().value += ' ';
      t.head_headers.back().value += trim_ows(line);
      return length;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    t.head_headers.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1)))});
    return length;
  }

  // CURLOPT_WRITEFUNCTION: hands one chunk to a waiting reader, or pauses the transfer until
  // there is one, so a slow reader holds back the sender instead of filling memory.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // Bodies of redirects are read and dropped so that their connection stays reusable.
    if (!t.final_head) return length;
    std::unique_lock guard(t.lock);
    if (t.collect) {
      t.collected.append(data, length);
      return length;
    }
    if (t.chunk_waiter) {
      auto chunk = std::move(t.chunk_waiter);
      guard.unlock();
      chunk.complete(std::optional<std::string>(std::in_place, data, length),
                     &t.engine->resumptions_);
      return length;
    }
    if (!t.held) {
      t.held.emplace(data, length);
      return length;
    }
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  Error error_for(Transfer& t, CURLcode code) {
    bool head_arrived = t.final_head;
    ErrorKind kind = head_arrived ? ErrorKind::body : ErrorKind::request;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
        kind = ErrorKind::connect;
        break;
      case CURLE_OPERATION_TIMEDOUT: {
        // The connection limit and the request's own limit end with the same code; a connection
        // that never got ready before the request's limit ran out is a connection failure.
        curl_off_t ready = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &ready);
        bool request_limit_over = t.deadline && Clock::now() >= *t.deadline;
        kind = (!head_arrived && ready == 0 && !request_limit_over) ? ErrorKind::connect
                                                                    : ErrorKind::timeout;
        break;
      }
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        kind = head_arrived ? ErrorKind::body : ErrorKind::tls;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        if (!head_arrived) kind = ErrorKind::builder;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        kind = ErrorKind::redirect;
        break;
      default:
        break;
    }
    Error error{kind, t.request.url, {curl_easy_strerror(code)}};
    if (t.error_text[0] != '\0' && error.causes.front() != t.error_text) {
      error.causes.emplace_back(t.error_text);
    }
    return error;
  }

  void finish(CURL* easy, CURLcode code) {
    auto transfer = remove(easy);
    if (!transfer) return;
    Transfer& t = *transfer;
    if (!t.final_head) {
      if (code == CURLE_OK && t.redirect_head) {
        follow_redirect(std::move(transfer));
        return;
      }
      Error error = code == CURLE_OK
                        ? Error{ErrorKind::request, t.request.url, {"the server sent no response"}}
                        : error_for(t, code);
      fail_head(t, std::move(error));
      give_back(std::move(t.easy));
      return;
    }
    std::optional<Error> failure;
    if (code != CURLE_OK) failure = error_for(t, code);
    std::unique_lock guard(t.lock);
    t.finished = true;
    t.failure = failure;
    auto chunk = std::move(t.chunk_waiter);
    auto rest = std::move(t.rest_waiter);
    std::string collected;
    if (rest) collected = std::move(t.collected);
    guard.unlock();
    give_back(std::move(t.easy));
    if (chunk) {
      chunk.complete(failure ? ChunkResult::failure(*failure) : ChunkResult(std::nullopt),
                     &resumptions_);
    }
    if (rest) {
      rest.complete(failure ? RestResult::failure(*failure) : RestResult(std::move(collected)),
                    &resumptions_);
    }
  }

  void follow_redirect(std::shared_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    std::string_view location;
    for (const Header& header : t.head_headers) {
      if (equal_ignoring_case(header.name, "Location")) {
        location = header.value;
        break;
      }
    }
    // Resolved against the address that answered, as the web interface's fetch() would.
    auto resolved = resolve_redirect(t.request.url, location);
    give_back(std::move(t.easy));
    if (t.redirects >= max_redirects) {
      fail_head(t, Error{ErrorKind::redirect, t.request.url, {"too many redirects"}});
      return;
    }
    if (!resolved) {
      Error error{
          ErrorKind::redirect, t.request.url, {"the redirect's location is not a valid URL"}};
      if (resolved.error().starts_with("URL scheme is not allowed")) {
        error = Error{ErrorKind::redirect, std::string(location), {resolved.error()}};
      }
      fail_head(t, std::move(error));
      return;
    }
    std::string next = resolved->request_target();
    auto to = parse_origin(next);
    if (!to) {
      fail_head(t, Error{ErrorKind::redirect, next, {to.error()}});
      return;
    }
    ++t.redirects;
    Request& r = t.request;
    if ((status == 301 || status == 302 || status == 303) && r.method != "GET" &&
        r.method != "HEAD") {
      r.method = "GET";
      r.body.reset();
      t.form.reset();
      std::erase_if(r.headers, [](const Header& h) { return is_content_header(h.name); });
    }
    if (!t.origin || !(*t.origin == *to)) {
      std::erase_if(r.headers, [](const Header& h) {
        return equal_ignoring_case(h.name, "Authorization") ||
               equal_ignoring_case(h.name, "Cookie");
      });
    }
    r.url = std::move(next);
    t.origin = std::move(to).value();
    start_hop(std::move(transfer));
  }

  const bool direct_;
  CurlMulti multi_;
  CurlShare share_;
  std::mutex queue_lock_;
  std::vector<std::pair<Command, std::shared_ptr<Transfer>>> queue_;
  bool stopping_ = false;
  // Owned by the engine's thread; keeps each transfer alive while libcurl holds its handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  static constexpr std::size_t max_spare_easy = 64;
  std::vector<CurlEasy> spare_easy_;
  std::vector<std::shared_ptr<Transfer>> heads_ready_;
  Resumptions resumptions_;
  // True while the loop is about to wait or waiting in curl_multi_poll: only then does a new
  // command need curl_multi_wakeup (a write to libcurl's wake-up socket).
  std::atomic<bool> sleeping_{false};
  std::thread thread_;
};

}  // namespace detail

// ---- Response ----

Response::Response(std::shared_ptr<detail::Engine> engine,
                   std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
                   std::vector<Header> headers)
    : engine_(std::move(engine)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response gone(std::move(*this));
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_ || !engine_) return;
  {
    std::lock_guard guard(transfer_->lock);
    if (transfer_->finished) return;
  }
  engine_->submit(detail::Engine::Command::abandon, std::move(transfer_));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& header : headers_) {
    if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

namespace {

// What a reader can have at once, without waiting; the transfer's lock is held.
std::optional<detail::ChunkResult> chunk_at_hand(detail::Transfer& t) {
  using Out = detail::ChunkResult;
  if (t.held) {
    // The transfer stays paused, if it is, until the next chunk is asked for.
    Out result(std::move(t.held));
    t.held.reset();
    return result;
  }
  if (t.finished) return t.failure ? Out::failure(*t.failure) : Out(std::nullopt);
  return std::nullopt;
}

std::optional<detail::RestResult> rest_at_hand(detail::Transfer& t) {
  using Out = detail::RestResult;
  t.collect = true;
  if (t.held) {
    t.collected.insert(0, *t.held);
    t.held.reset();
  }
  if (t.finished) return t.failure ? Out::failure(*t.failure) : Out(std::move(t.collected));
  return std::nullopt;
}

}  // namespace

// Both readers answer at once when the transfer is ahead of them (a small body arrives with
// its head), which saves a trip through the executor's queue.
asio::awaitable<Result<std::optional<std::string>, Error>> Response::next_chunk() {
  using Out = detail::ChunkResult;
  auto transfer = transfer_;
  auto engine = engine_;
  {
    std::unique_lock guard(transfer->lock);
    if (auto ready = chunk_at_hand(*transfer)) co_return std::move(*ready);
  }
  co_return co_await detail::wait_for<Out>([&](detail::Waiter<Out> waiter) {
    std::unique_lock guard(transfer->lock);
    if (auto ready = chunk_at_hand(*transfer)) {
      guard.unlock();
      waiter.complete(std::move(*ready));
      return;
    }
    transfer->chunk_waiter = std::move(waiter);
    bool paused = transfer->paused;
    guard.unlock();
    if (paused) engine->submit(detail::Engine::Command::resume, transfer);
  });
}

asio::awaitable<Result<std::string, Error>> Response::read_to_end() {
  using Out = detail::RestResult;
  auto transfer = transfer_;
  auto engine = engine_;
  {
    std::unique_lock guard(transfer->lock);
    if (auto ready = rest_at_hand(*transfer)) co_return std::move(*ready);
  }
  co_return co_await detail::wait_for<Out>([&](detail::Waiter<Out> waiter) {
    std::unique_lock guard(transfer->lock);
    if (auto ready = rest_at_hand(*transfer)) {
      guard.unlock();
      waiter.complete(std::move(*ready));
      return;
    }
    transfer->rest_waiter = std::move(waiter);
    bool paused = transfer->paused;
    guard.unlock();
    if (paused) engine->submit(detail::Engine::Command::resume, transfer);
  });
}

// ---- ClientProfile ----

ClientProfile::ClientProfile(bool direct)
    : direct_(direct), engine_(std::make_shared<detail::Engine>(direct)) {}

ClientProfile::~ClientProfile() {
  engine_->stop();
}

asio::awaitable<Result<Response, Error>> ClientProfile::send(Request request) {
  using Out = Result<Response, Error>;
  for (const Header& header : request.headers) {
    if (!is_header_value(header.value)) {
      co_return Out::failure(
          Error{ErrorKind::builder, request.url, {"invalid value for header " + header.name}});
    }
  }
  // What goes out is the address as the web interface's own URL parser serialises it, without
  // its fragment; an address that parser refuses is never sent.
  auto address = parse_url(request.url);
  if (!address) co_return Out::failure(Error{ErrorKind::builder, request.url, {address.error()}});
  request.url = address->request_target();
  auto origin = parse_origin(request.url);
  if (!origin) co_return Out::failure(Error{ErrorKind::builder, request.url, {origin.error()}});
  auto transfer = std::make_shared<detail::Transfer>();
  if (request.file) {
    std::string boundary = new_boundary();
    transfer->form.emplace(FormReader{FormBody(*request.file, boundary)});
    request.file.reset();
    request.headers.push_back(Header{"Content-Type", "multipart/form-data; boundary=" + boundary});
  }
  if (request.total_timeout) transfer->deadline = Clock::now() + *request.total_timeout;
  transfer->request = std::move(request);
  transfer->origin = std::move(origin).value();
  transfer->engine = engine_.get();
  auto engine = engine_;
  auto head =
      co_await detail::wait_for<detail::HeadResult>([&](detail::Waiter<detail::HeadResult> waiter) {
        {
          std::lock_guard guard(transfer->lock);
          transfer->head_waiter = std::move(waiter);
        }
        engine->submit(detail::Engine::Command::start, transfer);
      });
  if (!head) co_return Out::failure(std::move(head).error());
  co_return Response(engine_, std::move(transfer), head->status, std::move(head->headers));
}

}  // namespace zuno::http
