/*
 * Turns a request into a libcurl transfer on the caller's own event loop and hands back a response
 * as soon as the head has arrived. Sending checks the headers and address first, fills a shared
 * transfer, starts it on the profile's loop for the current executor and suspends until the head
 * or an error comes. The response then holds that transfer, and its body is pulled from it piece
 * by piece, whole, or into a socket. Destroying a response before its body has ended drops the
 * transfer.
 */
#include "http/http_client.h"

#include <openssl/ssl.h>

#include <asio/this_coro.hpp>

#include "base/fatal.h"
#include "base/text.h"
#include "http/context_loops.h"
#include "http/multipart.h"
#include "http/root_certificates.h"
#include "http/transfer.h"
#include "http/url.h"

namespace zuno::http {

const char* const user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Zuno-Messenger/0.1.0";

namespace {

// A function-local static runs the initialisation once, and threads arriving meanwhile wait for
// it. Both the warm-up and the profile constructor call this, so either may come first.
void ensure_curl_initialised() {
  static const bool initialised = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      fatal("unable to build the HTTP client: libcurl initialisation failed");
    }
    return true;
  }();
  (void)initialised;
}

}  // namespace

// ---- Response ----

Response::Response(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
                   std::vector<Header> headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;

// The old transfer moves into `gone`, whose destructor drops it if its body is unfinished; plain
// member assignment would skip that. The self-check keeps an assignment to itself from dropping
// its own transfer.
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response gone(std::move(*this));
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

// A moved-from response has no transfer, and a loop already shut is not called again.
Response::~Response() {
  if (!transfer_ || transfer_->body_ended || transfer_->loop->shut()) return;
  transfer_->loop->drop(*transfer_, "the response was dropped");
}

// With a repeated name the first value wins. The view points into `headers_` and must not outlive
// them.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& header : headers_) {
    if (equals_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::string Response::origin() const {
  return transfer_ ? transfer_->target.origin() : std::string();
}

// The coroutine starts only when awaited and reads `transfer_` through `this`, so the response
// must still exist then.
asio::awaitable<Result<std::optional<std::string>, Error>> Response::next_chunk() {
  // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
  auto next = detail::next_chunk(transfer_);
  co_return co_await std::move(next);
}

asio::awaitable<Result<std::string, Error>> Response::read_to_end() {
  auto rest = detail::read_to_end(transfer_);
  co_return co_await std::move(rest);
}

asio::awaitable<Result<BodySent, Error>> Response::send_body_to(asio::ip::tcp::socket& reader,
                                                                SinkOptions options) {
  auto sent = detail::send_body_to(transfer_, reader, options);
  co_return co_await std::move(sent);
}

void prepare_connections() {
  ensure_curl_initialised();
  prepare_shared_root_store();
  // The first context of the process fetches OpenSSL's algorithms from its providers; libcurl
  // makes one per connection and finds them cached afterwards.
  if (SSL_CTX* context = SSL_CTX_new(TLS_client_method())) SSL_CTX_free(context);
}

// ---- ClientProfile ----

ClientProfile::ClientProfile(bool direct) : direct_(direct) {
  ensure_curl_initialised();
  shared_root_store();
  core_ = std::make_shared<detail::ProfileCore>(direct);
}

ClientProfile::~ClientProfile() = default;

// Gives an executor only when another loop claims the connection: for a caller on loop A, a holder
// B yields B's executor, while A itself or no holder yields nothing.
std::optional<asio::any_io_executor> ClientProfile::loop_holding_idle_connection(
    std::string_view url, const asio::any_io_executor& here) const {
  asio::io_context* own = detail::io_context_of(here);
  const std::string key = detail::connection_key(url);
  if (!own || key.empty()) return std::nullopt;
  asio::io_context* holder = core_->idle.claim(key, own);
  if (!holder || holder == own) return std::nullopt;
  return holder->get_executor();
}

asio::awaitable<Result<Response, Error>> ClientProfile::send(Request request) {
  using Out = Result<Response, Error>;
  for (const Header& header : request.headers) {
    if (!is_header_value(header.value)) {
      // The error names the header but leaves its value out.
      co_return Out::failure(
          Error{ErrorKind::builder, request.url, {"invalid value for header " + header.name}});
    }
  }
  // What goes out is the address as the web interface's own URL parser serialises it, without
  // its fragment; an address that parser refuses is never sent.
  auto address = parse_url(request.url);
  if (!address) co_return Out::failure(Error{ErrorKind::builder, request.url, {address.error()}});
  request.url = address->request_target();
  auto transfer = std::make_shared<detail::Transfer>();
  if (request.file && request.file->arriving && request.file->arriving->front().failed) {
    co_return Out::failure(
        Error{ErrorKind::request, request.url, {"the file failed on its way to the request"}});
  }
  // The same boundary must go into the body and the Content-Type header, or the server could not
  // split the parts.
  if (request.file) {
    std::string boundary = new_boundary();
    transfer->form.emplace(FormReader{FormBody(*request.file, boundary)});
    request.file.reset();
    request.headers.push_back(Header{"Content-Type", "multipart/form-data; boundary=" + boundary});
  }

  auto loop = detail::loop_on(co_await asio::this_coro::executor, core_);
  if (request.total_timeout) transfer->deadline = detail::Clock::now() + *request.total_timeout;
  transfer->request = std::move(request);
  // The key is taken before the next line moves the address away.
  transfer->pool_key = detail::connection_key(*address);
  transfer->target = std::move(address).value();
  transfer->loop = loop;
  auto head = co_await detail::wait_for<detail::HeadResult>(
      [&](detail::Completion<detail::HeadResult> waiter) {
        detail::drop_on_cancel(waiter, transfer);
        // The waiter is in place before the transfer starts, so a result has somewhere to go;
        // cancellation is hooked up while `waiter` is still whole.
        transfer->head_waiter = std::move(waiter);
        loop->start(transfer);
      });
  if (!head) co_return Out::failure(std::move(head).error());
  co_return Response(std::move(transfer), head->status, std::move(head->headers));
}

}  // namespace zuno::http
