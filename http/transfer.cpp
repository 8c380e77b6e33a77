#include "http/transfer.h"

#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/strand.hpp>
#include <cerrno>

#include "base/fatal.h"
#include "base/text.h"
#include "http/curl_error.h"
#include "http/proxy_environment.h"
#include "http/root_certificates.h"

namespace zuno::http::detail {
namespace {

constexpr long connect_limit_ms = 15000;
// libcurl allocates the upload buffer for every transfer over TLS; bodies are the exception.
constexpr long small_upload_buffer = 16 * 1024;
constexpr long body_upload_buffer = 64 * 1024;
// How much an element must take without filling its socket before its records are read ahead:
// more than the socket holds (see the relay), so an element that stalls never gets there.
constexpr std::size_t read_ahead_again_after = std::size_t{1} << 20;

// What handing bytes to a non-blocking socket came to: all of them taken, the socket full after
// `bytes` of them, or the reader gone.
struct SendOutcome {
  enum Kind { sent, would_block, broken } kind;
  std::size_t bytes;
};

SendOutcome send_now(int socket, const char* data, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    ssize_t sent = ::send(socket, data + at, length - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {SendOutcome::would_block, at};
    }
    return {SendOutcome::broken, at};
  }
  return {SendOutcome::sent, at};
}

// A header line as libcurl hands it over, without its CRLF (and the OWS before it).
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || is_ows(line.back()))) {
    line.remove_suffix(1);
  }
  return line;
}

Error reader_gone_error(const std::string& url) {
  return Error{ErrorKind::body, url, {"the reader has gone"}};
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* core) {
  static_cast<ProfileCore*>(core)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* core) {
  static_cast<ProfileCore*>(core)->locks[data].unlock();
}

// CURLOPT_SSL_CTX_FUNCTION: every connection verifies against the one shared store, and
// reads ahead: one recv takes whatever records have arrived instead of two per record.
CURLcode on_ssl_context(CURL*, void* ssl_context, void*) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  SSL_CTX_set1_cert_store(context, shared_root_store());
  SSL_CTX_set_read_ahead(context, 1);
  return CURLE_OK;
}

// The OpenSSL connection under a transfer over TLS, or null.
SSL* tls_of(CURL* easy) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(session->internals);
}

// Switches read-ahead on a transfer's TLS connection, where it has one.
void set_read_ahead(CURL* easy, bool on) {
  if (SSL* ssl = tls_of(easy)) SSL_set_read_ahead(ssl, on ? 1 : 0);
}

// The engines of every profile used on one io_context, torn down with it.
class LoopEngines : public asio::io_context::service {
 public:
  inline static asio::io_context::id id;

  explicit LoopEngines(asio::io_context& owner) : service(owner), context_(&owner) {
    // Creating a timer and a socket first registers asio's own services before this one, so
    // they are still there while this one shuts down and closes its sockets.
    asio::steady_timer timer(*context_);
    asio::posix::stream_descriptor descriptor(*context_);
  }

  std::shared_ptr<ProfileLoop> engine_for(const std::shared_ptr<ProfileCore>& core) {
    for (auto& [key, engine] : engines_) {
      if (key == core.get()) return engine;
    }
    engines_.emplace_back(core.get(), std::make_shared<ProfileLoop>(*context_, core));
    return engines_.back().second;
  }

 private:
  void shutdown() override {
    for (auto& [key, engine] : engines_) engine->shut_down();
    engines_.clear();
  }

  asio::io_context* context_;
  std::vector<std::pair<ProfileCore*, std::shared_ptr<ProfileLoop>>> engines_;
};

}  // namespace

ProfileCore::ProfileCore(bool direct) : direct(direct), share(curl_share_init()) {
  if (!share) fatal("unable to build the HTTP client: out of memory");
  bool ok = curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &lock_share) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &unlock_share) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK;
  // Cookies make the jar; DNS answers and TLS sessions just save round trips.
  for (curl_lock_data data :
       {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) fatal("unable to build the HTTP client: cannot share the cookie jar");
}

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (auto* plain = executor.target<Plain>()) return &plain->context();
  if (auto* strand = executor.target<asio::strand<Plain>>())
    return &strand->get_inner_executor().context();
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

std::shared_ptr<ProfileLoop> profile_loop(const asio::any_io_executor& executor,
                                          const std::shared_ptr<ProfileCore>& core) {
  asio::io_context* context = io_context_of(executor);
  if (!context) fatal("the HTTP client runs on an io_context's executor only");
  return asio::use_service<LoopEngines>(*context).engine_for(core);
}

ProfileLoop::ProfileLoop(asio::io_context& context, std::shared_ptr<ProfileCore> core)
    : core_(std::move(core)),
      curl_(
          context, [this](CURL* easy, CURLcode code) { finish(easy, code); }, [this] { settle(); },
          [this] { publish_idle(); }),
      trim_timer_(context) {}

ProfileLoop::~ProfileLoop() {
  shut_down();
}

void ProfileLoop::shut_down() {
  if (shut_) return;
  shut_ = true;
  trim_timer_.cancel();
  core_->idle.publish(&context(), {});
  for (auto& [easy, transfer] : active_) {
    curl_.remove(easy);
    transfer->in_multi = false;
  }
  active_.clear();
  received_.clear();
  spare_easy_.clear();
}

// ---- starting a hop ----

void ProfileLoop::start(const std::shared_ptr<Transfer>& transfer) {
  if (shut_) {
    fail_head(*transfer,
              Error{ErrorKind::request, transfer->request.url, {"the client has been shut down"}});
    return;
  }
  start_hop(transfer);
}

CurlEasy ProfileLoop::take_easy() {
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
  set(CURLOPT_SHARE, core_->share.get());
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
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(CURLOPT_HEADERFUNCTION, &ProfileLoop::on_header);
  set(CURLOPT_WRITEFUNCTION, &ProfileLoop::on_body);
  if (!ok) return CurlEasy();
  curl_.adopt(easy.get());
  return easy;
}

void ProfileLoop::give_back(CurlEasy easy) {
  if (easy && !shut_ && spare_easy_.size() < max_spare_easy) {
    spare_easy_.push_back(std::move(easy));
  }
}

void ProfileLoop::start_hop(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  std::optional<long> timeout_ms;
  if (t.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
    if (left.count() <= 0) {
      fail_head(t, Error{ErrorKind::timeout, t.request.url, {"the request's time limit ran out"}});
      return;
    }
    timeout_ms = static_cast<long>(left.count());
  }
  std::string proxy;
  if (!core_->direct) {
    proxy = proxy_for(t.target.scheme, t.target.host);
  }

  t.easy = take_easy();
  t.header_lines = CurlSlist();
  t.head_headers.clear();
  t.final_head = false;
  t.redirect_head = false;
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
  set(CURLOPT_UPLOAD_BUFFERSIZE, r.body ? body_upload_buffer : small_upload_buffer);
  bool has_content_type = false;
  for (const Header& header : r.headers) {
    if (equals_ignoring_ascii_case(header.name, "Content-Type")) has_content_type = true;
    // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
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
  if (curl_.add(easy) != CURLM_OK) {
    fail_head(t, Error{ErrorKind::request, r.url, {"the request could not be queued"}});
    return;
  }
  t.in_multi = true;
  active_.emplace(easy, std::move(transfer));
}

// ---- libcurl's callbacks ----

// CURLOPT_HEADERFUNCTION: collects the head and marks the final one. libcurl reports a
// timeout the same way before and after the head, so this mark is what tells "no response"
// from "the body failed".
std::size_t ProfileLoop::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  t.loop->note_received(t);
  if (t.final_head) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A connection a sink's transfer left without read-ahead gets it back with its next
    // request.
    set_read_ahead(t.easy.get(), true);
    t.head_headers.clear();
    t.redirect_head = false;
    return length;
  }
  // Only an empty line ends the head; one of spaces is a folded line with nothing in it.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
      t.head_headers.clear();
      return length;
    }
    bool has_location = false;
    for (const Header& header : t.head_headers) {
      if (equals_ignoring_ascii_case(header.name, "Location")) has_location = true;
    }
    if (is_followed_redirect(status, has_location)) {
      t.redirect_head = true;
      return length;
    }
    t.final_head = true;
    if (t.head_waiter) {
      std::exchange(t.head_waiter, {})
          .complete(Head{static_cast<std::uint16_t>(status), std::move(t.head_headers)});
    }
    return length;
  }
  // An obsolete line folding continues the previous field's value, joined by one space.
  if ((line.front() == ' ' || line.front() == '\t') && !t.head_headers.empty()) {
    std::string_view more = trim_ows(without_line_end(line));
    if (!more.empty()) {
      t.head_headers.back().value += ' ';
      t.head_headers.back().value += more;
    }
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.head_headers.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                                  std::string(trim_ows(without_line_end(line.substr(colon + 1))))});
  return length;
}

// CURLOPT_WRITEFUNCTION: hands one chunk to a waiting reader, or pauses the transfer until
// there is one, so a slow reader holds back the sender instead of filling memory.
std::size_t ProfileLoop::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  t.loop->note_received(t);
  // Bodies of redirects are read and dropped so that their connection stays reusable.
  if (!t.final_head) return length;
  if (t.sink) return on_sink_body(t, data, length);
  if (t.collect) {
    t.collected.append(data, length);
    return length;
  }
  if (t.chunk_waiter) {
    std::exchange(t.chunk_waiter, {})
        .complete(std::optional<std::string>(std::in_place, data, length));
    return length;
  }
  if (!t.held) {
    t.held.emplace(data, length);
    return length;
  }
  t.paused = true;
  return CURL_WRITEFUNC_PAUSE;
}

namespace {

// Whether the sink's socket may be unable to take one more chunk whole; the kernel is asked
// only when the last answer says it is time.
bool nearly_full(Sink& sink, std::size_t sent) {
  if (sink.send_capacity == 0) return false;
  if (sent < sink.until_room_check) {
    sink.until_room_check -= sent;
    return false;
  }
  int queued = 0;
  if (::ioctl(sink.socket->native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) {
    sink.send_capacity = 0;
    return false;
  }
  RoomCheck check = check_room(sink.send_capacity, static_cast<std::size_t>(queued));
  sink.until_room_check = check.next_check_after;
  return check.pause;
}

// The sink's socket is full, or nearly: its records are read one at a time again.
void stop_reading_ahead(Transfer& t) {
  Sink& sink = *t.sink;
  sink.sent_since_full = 0;
  if (!sink.reading_ahead) return;
  set_read_ahead(t.easy.get(), false);
  sink.reading_ahead = false;
}

}  // namespace

RoomCheck check_room(std::size_t capacity, std::size_t queued) {
  // The kernel's limit counts its own bookkeeping beside the bytes.
  const std::size_t usable = capacity - capacity / 16;
  const std::size_t room = usable > queued ? usable - queued : 0;
  if (room < 2 * CURL_MAX_WRITE_SIZE) return {true, 0};
  // Half of what is left beyond one chunk: whatever the reader does meanwhile, the next look
  // comes while one more chunk still fits.
  return {false, (room - CURL_MAX_WRITE_SIZE) / 2};
}

// The sink's write: straight into the socket without waiting. What the socket cannot take
// stays with libcurl (the transfer pauses) until it is writable again; libcurl then delivers
// the same chunk from its start, so what was sent of it is skipped.
std::size_t ProfileLoop::on_sink_body(Transfer& t, char* data, std::size_t length) {
  Sink& sink = *t.sink;
  if (sink.reader_gone) return 0;
  if (!sink.backlog.empty()) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t skip = std::min(sink.sent_of_paused, length);
  const SendOutcome outcome = send_now(sink.socket->native_handle(), data + skip, length - skip);
  sink.sent_total += outcome.bytes;
  if (outcome.kind == SendOutcome::broken) {
    sink.reader_gone = true;
    return 0;
  }
  const std::size_t at = skip + outcome.bytes;
  if (at == length) {
    sink.sent_of_paused = 0;
    // A socket that could not take the next chunk whole would leave libcurl holding a copy of
    // it for as long as the reader stalls. Pausing first leaves the next record unread in the
    // service's socket, where it waits anyway.
    if (nearly_full(sink, length) && curl_easy_pause(t.easy.get(), CURLPAUSE_ALL) == CURLE_OK) {
      stop_reading_ahead(t);
      t.paused = true;
      t.loop->wait_writable(t.shared_from_this());
      return length;
    }
    sink.sent_since_full += length;
    if (!sink.reading_ahead && sink.sent_since_full >= read_ahead_again_after) {
      set_read_ahead(t.easy.get(), true);
      sink.reading_ahead = true;
    }
    return length;
  }
  stop_reading_ahead(t);
  sink.sent_of_paused = at;
  t.paused = true;
  t.loop->wait_writable(t.shared_from_this());
  return CURL_WRITEFUNC_PAUSE;
}

// ---- records the TLS layer read ahead ----

void ProfileLoop::note_received(Transfer& t) {
  if (t.received) return;
  t.received = true;
  received_.push_back(t.shared_from_this());
}

namespace {

// Whether the connection's TLS layer holds bytes it has read from the socket and libcurl has
// not had yet.
bool has_buffered_records(CURL* easy) {
  SSL* ssl = tls_of(easy);
  return ssl && SSL_has_pending(ssl) == 1;
}

}  // namespace

// With read-ahead one recv takes several records into OpenSSL's buffer. libcurl reads on while
// the socket is readable or OpenSSL has a decrypted record part left, so it stops with whole
// records still buffered once the socket is quiet, and the socket's readiness will not tell
// (the reactor is edge-triggered, and these bytes have left the socket anyway). A transfer that
// has just received bytes, or has just been resumed, reads again while such records wait; only
// those are looked at, so stalled transfers cost nothing here.
void ProfileLoop::settle() {
  constexpr int passes_in_a_row = 8;
  for (int pass = 0; pass < passes_in_a_row && !received_.empty() && !shut_; ++pass) {
    settling_.swap(received_);
    for (const auto& transfer : settling_) {
      Transfer& t = *transfer;
      t.received = false;
      if (!t.in_multi || t.paused || !t.easy) continue;
      if (has_buffered_records(t.easy.get())) curl_.read_again(t.easy.get());
    }
    settling_.clear();
  }
  // A stream that keeps its records coming is read on after the loop's other work.
  if (!received_.empty()) settle_soon();
}

void ProfileLoop::settle_soon() {
  if (shut_ || settle_posted_) return;
  settle_posted_ = true;
  asio::post(context(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->shut_) return;
    self->settle_posted_ = false;
    self->settle();
  });
}

// ---- the end of a hop ----

Error ProfileLoop::error_for(Transfer& t, CURLcode code) {
  curl_off_t ready = 0;
  if (t.easy) curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &ready);
  TransferProgress progress{.head_arrived = t.final_head,
                            .connection_ready = ready != 0,
                            .request_limit_over = t.deadline && Clock::now() >= *t.deadline};
  Error error{error_kind(code, progress), t.request.url, {curl_easy_strerror(code)}};
  if (t.error_text[0] != '\0' && error.causes.front() != t.error_text) {
    error.causes.emplace_back(t.error_text);
  }
  return error;
}

std::shared_ptr<Transfer> ProfileLoop::take_out(Transfer& t) {
  auto self = t.shared_from_this();
  if (t.in_multi) {
    t.in_multi = false;
    curl_.remove(t.easy.get());
    active_.erase(t.easy.get());
  }
  return self;
}

void ProfileLoop::finish(CURL* easy, CURLcode code) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  if (code == CURLE_OK) curl_.note_idle(easy, found->second->pool_key);
  end(found->second, code);
}

void ProfileLoop::publish_idle() {
  if (shut_) return;
  core_->idle.publish(&context(), curl_.idle_by_origin());
  if (core_->idle.over_limit() > 0 && curl_.idle_count() > 0) trim_idle_soon();
}

// Connections that have stayed idle for a while beyond the profile's limit are ended here, the
// longest idle first; a burst of requests reuses its connections before they are looked at.
void ProfileLoop::trim_idle_soon() {
  if (trim_armed_) return;
  trim_armed_ = true;
  trim_timer_.expires_after(idle_grace);
  trim_timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    auto self = weak.lock();
    if (!self || error || self->shut_) return;
    self->trim_armed_ = false;
    const int over = self->core_->idle.over_limit();
    if (over == 0) return;
    self->curl_.end_idle(over, idle_grace);
    if (self->core_->idle.over_limit() > 0 && self->curl_.idle_count() > 0) self->trim_idle_soon();
  });
}

void ProfileLoop::end(std::shared_ptr<Transfer> transfer, CURLcode code) {
  Transfer& t = *transfer;
  take_out(t);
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
  t.finished = true;
  if (code != CURLE_OK) {
    t.failure =
        (t.sink && t.sink->reader_gone) ? reader_gone_error(t.request.url) : error_for(t, code);
  }
  give_back(std::move(t.easy));
  complete_body(t);
}

// Hands the end of the body to whoever waits for it.
void ProfileLoop::complete_body(Transfer& t) {
  if (t.chunk_waiter) {
    std::exchange(t.chunk_waiter, {})
        .complete(t.failure ? ChunkResult::failure(*t.failure) : ChunkResult(std::nullopt));
  }
  if (t.rest_waiter) {
    std::exchange(t.rest_waiter, {})
        .complete(t.failure ? RestResult::failure(*t.failure) : RestResult(std::move(t.collected)));
  }
  if (t.sink && t.sink->done && (t.failure || t.sink->backlog.empty())) {
    Sink& sink = *t.sink;
    std::error_code ignored;
    // Ends the watch on the reader and any wait for room.
    sink.socket->cancel(ignored);
    if (sink.stall_timer) sink.stall_timer->cancel();
    std::exchange(sink.done, {})
        .complete(t.failure ? SinkResult::failure(*t.failure)
                            : SinkResult(BodySent{.bytes = sink.sent_total}));
  }
}

void ProfileLoop::follow_redirect(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  auto location = resolve_location(t.target, t.head_headers);
  give_back(std::move(t.easy));
  const std::string method_before = t.request.method;
  auto to = next_hop(t.request, t.target, status, location, t.redirects);
  if (!to) {
    fail_head(t, std::move(to).error());
    return;
  }
  // A hop that became a GET sends no form either.
  if (t.request.method != method_before) t.form.reset();
  ++t.redirects;
  t.target = std::move(to).value();
  t.pool_key = connection_key(t.target);
  start_hop(std::move(transfer));
}

void ProfileLoop::fail_head(Transfer& t, Error error) {
  if (t.head_waiter)
    std::exchange(t.head_waiter, {}).complete(HeadResult::failure(std::move(error)));
}

// ---- the reader's side ----

void ProfileLoop::unpause(Transfer& t) {
  if (!t.paused || !t.in_multi) return;
  t.paused = false;
  // A chunk libcurl held back is delivered from inside this call.
  CURLcode code = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
  if (code != CURLE_OK && t.in_multi) {
    // The held chunk could not be delivered (the reader has gone): libcurl ends the transfer
    // without ever reporting it as done, so it ends here.
    end(t.shared_from_this(), code);
    return;
  }
  // Records that arrived before the pause may wait inside the TLS layer, and libcurl's own
  // look at the quiet socket after resuming would not find them.
  if (!t.paused && t.in_multi) {
    note_received(t);
    settle_soon();
  }
}

void ProfileLoop::resume(Transfer& t) {
  unpause(t);
}

void ProfileLoop::abandon(Transfer& t, const std::string& why) {
  auto keep = take_out(t);
  give_back(std::move(t.easy));
  Error error{ErrorKind::request, t.request.url, {why}};
  fail_head(t, error);
  if (!t.finished) {
    t.finished = true;
    if (t.final_head) error.kind = ErrorKind::body;
    t.failure = error;
  }
  if (t.sink) t.sink->backlog.clear();
  complete_body(t);
}

// Reading ahead leaves part of the next record in OpenSSL's buffer, and an element that stalls
// would keep that buffer allocated for as long as it stalls. So a sink's records are read one
// at a time until its element has taken a good deal more than its socket holds without
// filling it, and again whenever it fills.
void ProfileLoop::attach_sink(Transfer& t) {
  auto transfer = t.shared_from_this();
  Sink& sink = *t.sink;
  if (t.easy) set_read_ahead(t.easy.get(), false);
  sink.reading_ahead = false;
  if (t.held) {
    sink.backlog = std::move(*t.held);
    t.held.reset();
  }
  if (t.finished && sink.backlog.empty()) {
    complete_body(t);
    return;
  }
  int capacity = 0;
  socklen_t size = sizeof capacity;
  if (::getsockopt(sink.socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &capacity, &size) == 0 &&
      capacity > 0) {
    sink.send_capacity = static_cast<std::size_t>(capacity);
  }
  watch_reader(transfer);
  sink_writable(transfer);
}

// The reader (the element) sends nothing after its request: a read that ends means it has
// closed or reset its connection, and the transfer is dropped at once. A reader that ended its
// stream with the request is still waiting: its end says nothing, and only a failed send can
// tell that it has gone.
void ProfileLoop::watch_reader(const std::shared_ptr<Transfer>& transfer) {
  Sink& sink = *transfer->sink;
  std::weak_ptr<Transfer> weak = transfer;
  sink.socket->async_receive(asio::buffer(sink.scrap),
                             [this, weak](const std::error_code& error, std::size_t) {
                               auto t = weak.lock();
                               if (!t || !t->sink || !t->sink->done || shut_) return;
                               if (error == asio::error::operation_aborted) return;
                               if (!error) {
                                 watch_reader(t);
                                 return;
                               }
                               if (error == asio::error::eof && !t->sink->end_means_gone) return;
                               t->sink->reader_gone = true;
                               abandon(*t, "the reader has gone");
                             });
}

void ProfileLoop::wait_writable(const std::shared_ptr<Transfer>& transfer) {
  Sink& sink = *transfer->sink;
  if (sink.waiting_writable) return;
  sink.waiting_writable = true;
  if (!sink.full_since) sink.full_since = Clock::now();
  watch_stall(transfer);
  std::weak_ptr<Transfer> weak = transfer;
  sink.socket->async_wait(asio::socket_base::wait_write,
                          [this, weak](const std::error_code& error) {
                            auto t = weak.lock();
                            if (!t || !t->sink) return;
                            t->sink->waiting_writable = false;
                            if (!t->sink->done || shut_ || error) return;
                            t->sink->full_since.reset();
                            sink_writable(t);
                          });
}

// One timer per sink, set at most once per stall limit rather than at every pause: a reader
// slower than the service fills its socket many times a second.
void ProfileLoop::watch_stall(const std::shared_ptr<Transfer>& transfer) {
  Sink& sink = *transfer->sink;
  if (!sink.give_up_after || sink.stall_timer_armed || !sink.full_since) return;
  if (!sink.stall_timer) sink.stall_timer = std::make_unique<asio::steady_timer>(context());
  sink.stall_timer_armed = true;
  sink.stall_timer->expires_at(*sink.full_since + *sink.give_up_after);
  std::weak_ptr<Transfer> weak = transfer;
  sink.stall_timer->async_wait([this, weak](const std::error_code& error) {
    auto t = weak.lock();
    if (!t || !t->sink) return;
    Sink& sink = *t->sink;
    sink.stall_timer_armed = false;
    if (error || !sink.done || shut_ || !sink.full_since) return;
    // A transfer that has ended waits only to hand over its last bytes: its connection has
    // already gone back to the pool.
    if (Clock::now() - *sink.full_since >= *sink.give_up_after && t->in_multi && !t->finished) {
      give_up(*t);
      return;
    }
    watch_stall(t);
  });
}

// The reader has stalled: its transfer is dropped (the connection closes; the service's
// unread bytes go with it) and the sink reports how far it got. What was held back for the
// socket was never sent and does not count.
void ProfileLoop::give_up(Transfer& t) {
  auto keep = take_out(t);
  give_back(std::move(t.easy));
  t.finished = true;
  t.failure = Error{ErrorKind::body, t.request.url, {"the reader stalled"}};
  Sink& sink = *t.sink;
  std::string().swap(sink.backlog);
  std::error_code ignored;
  sink.socket->cancel(ignored);
  std::exchange(sink.done, {}).complete(BodySent{.bytes = sink.sent_total, .gave_up = true});
}

void ProfileLoop::sink_writable(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  Sink& sink = *t.sink;
  if (!sink.backlog.empty()) {
    const SendOutcome outcome =
        send_now(sink.socket->native_handle(), sink.backlog.data(), sink.backlog.size());
    sink.backlog.erase(0, outcome.bytes);
    sink.sent_total += outcome.bytes;
    if (outcome.kind == SendOutcome::would_block) {
      wait_writable(transfer);
      return;
    }
    if (outcome.kind == SendOutcome::broken) {
      sink.reader_gone = true;
      abandon(t, "the reader has gone");
      return;
    }
  }
  std::string().swap(sink.backlog);
  if (t.finished) {
    complete_body(t);
    return;
  }
  unpause(t);
}

}  // namespace zuno::http::detail
