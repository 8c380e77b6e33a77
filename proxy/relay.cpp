#include "proxy/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "base/runtime.h"
#include "base/unique_fd.h"
#include "bridge/service_request.h"
#include "bridge/token_store.h"
#include "proxy/body_resume.h"
#include "proxy/response_head.h"

namespace zuno {
namespace {

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// The element's socket is on loopback, where a round trip costs nothing, so a fixed buffer
// caps nothing; left to the kernel it would grow to megabytes and keep them while the element
// stalls. The kernel doubles it for its own bookkeeping.
constexpr int element_send_buffer = 128 * 1024;
// The connection to the service keeps the kernel's automatic window, which a link with a round
// trip needs to run at full speed (a fixed 128 KiB held a 50 ms link to 3 MB/s). The window's
// bytes wait in the kernel while the element stalls, so a stream whose element stays stalled
// this long lets its connection go and continues later with a range request.
constexpr std::chrono::milliseconds stall_before_letting_go{1000};

// Completes when the element closes or resets its connection. It sends nothing after its
// request, so whatever else arrives is dropped. An element that shut down its sending side with
// the request has nothing more to tell; it waits for the answer.
asio::awaitable<void> element_closes(asio::ip::tcp::socket& socket, bool sender_shut) {
  if (sender_shut) {
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(as_tuple);
    co_return;
  }
  std::array<char, 64> scrap;
  for (;;) {
    auto [error, read] = co_await socket.async_receive(asio::buffer(scrap), as_tuple);
    if (error) co_return;
  }
}

}  // namespace

http::Request upstream_request(const ProxyRequest& request, std::string_view token) {
  ServiceCall call;
  call.url = request.target;
  call.token = token;
  http::Request upstream = service_request(std::move(call));
  if (request.range) upstream.headers.push_back({"Range", *request.range});
  return upstream;
}

http::Request continuation_request(const ProxyRequest& request, std::string_view token,
                                   const ResumableBody& body) {
  ProxyRequest rest = request;
  rest.range = remaining_range(body);
  http::Request upstream = upstream_request(rest, token);
  upstream.headers.push_back({"If-Range", body.validator});
  return upstream;
}

namespace {

BodyFacts facts_of(const http::Response& response) {
  return BodyFacts{.status = response.status(),
                   .content_length = response.header("content-length"),
                   .content_range = response.header("content-range"),
                   .accept_ranges = response.header("accept-ranges"),
                   .etag = response.header("etag"),
                   .last_modified = response.header("last-modified")};
}

// Sends the service's request, unless the element leaves first: then the transfer goes with it.
asio::awaitable<std::optional<Result<http::Response, NoResponse>>> send_while_element_stays(
    http::Request upstream, asio::ip::tcp::socket& socket, bool sender_shut) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome =
      co_await (send_to_service(std::move(upstream)) || element_closes(socket, sender_shut));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Whether the element has closed or reset its connection, looking without waiting. A socket
// whose peer has gone is writable too, so room alone does not mean that the element reads on.
bool element_gone(asio::ip::tcp::socket& socket, bool sender_shut) {
  char byte;
  const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return false;
  if (peeked == 0) return !sender_shut;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Completes once the element's socket has room again, or false when the element has left.
asio::awaitable<bool> element_takes_more(asio::ip::tcp::socket& socket, bool sender_shut) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (socket.async_wait(asio::socket_base::wait_write, as_tuple) ||
                           element_closes(socket, sender_shut));
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome)) &&
      !element_gone(socket, sender_shut);
}

}  // namespace

namespace {

// A relay between its steps: what the element asked, the token copy that every request of the
// relay carries, and how far the body got.
struct RelayState {
  ProxyRequest request;
  std::string token;
  bool head_written = false;
  // Set with the head when the body can be continued after a stall.
  std::optional<ResumableBody> body;
};

// The response whose body goes to the element next: the service's answer to the element's
// request, whose head this writes (or the 502 when there is none), or after a stall the rest
// of the same file. None when the relay ends here.
asio::awaitable<std::optional<http::Response>> next_response(RelayState& state,
                                                             asio::ip::tcp::socket& socket) {
  const bool shut = state.request.sender_shut;
  if (state.head_written) {
    auto rest = co_await send_while_element_stays(
        continuation_request(state.request, state.token, *state.body), socket, shut);
    if (!rest || !*rest) co_return std::nullopt;
    if (!continues(*state.body, (*rest)->status(), (*rest)->header("content-range")))
      co_return std::nullopt;
    co_return std::move(**rest);
  }
  // While the service has not answered, the element may give up: the transfer goes with it.
  // A first attempt cut short because the element left is not retried on the direct route.
  auto response =
      co_await send_while_element_stays(upstream_request(state.request, state.token), socket, shut);
  if (!response) co_return std::nullopt;
  if (!*response) {
    co_await asio::async_write(socket, asio::buffer(bad_gateway_response), as_tuple);
    co_return std::nullopt;
  }
  http::Response upstream = std::move(*response).value();
  std::array<std::optional<std::string_view>, copied_header_names.size()> copied;
  for (std::size_t i = 0; i < copied.size(); ++i)
    copied[i] = upstream.header(copied_header_names[i]);
  std::optional<std::string_view> allowed_origin;
  if (state.request.allowed_origin) allowed_origin = *state.request.allowed_origin;
  std::string head = compose_response_head(upstream.status(), allowed_origin, copied);
  auto [head_error, head_written] =
      co_await asio::async_write(socket, asio::buffer(head), as_tuple);
  if (head_error) co_return std::nullopt;
  state.head_written = true;
  state.body = resumable_body(facts_of(upstream));
  std::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(element_send_buffer), ignored);
  co_return upstream;
}

// Runs the relay on this loop until it ends, or until its next request would find an idle
// connection to the service only on another loop: that loop is returned, with nothing of the
// step done yet. A relay just `placed` on its loop stays there for its next request.
asio::awaitable<std::optional<asio::any_io_executor>> relay_steps(RelayState& state,
                                                                  asio::ip::tcp::socket& socket,
                                                                  bool placed) {
  const auto here = co_await asio::this_coro::executor;
  const bool shut = state.request.sender_shut;
  for (;;) {
    if (state.head_written && !co_await element_takes_more(socket, shut)) co_return std::nullopt;
    if (!placed) {
      if (auto there = http::client().loop_holding_idle_connection(state.request.target, here))
        co_return there;
    }
    placed = false;
    std::optional<http::Response> upstream = co_await next_response(state, socket);
    if (!upstream) co_return std::nullopt;
    // The body goes from the service's socket to the element's on this thread as it arrives;
    // the transfer pauses while the element's socket is full and ends when the element leaves.
    http::SinkOptions sink;
    sink.end_means_gone = !shut;
    if (state.body) sink.give_up_after = stall_before_letting_go;
    auto sent = co_await upstream->send_body_to(socket, sink);
    if (!sent || !sent->gave_up) co_return std::nullopt;
    // The element stalled and the transfer has let its connection go. Once the element reads
    // again, the rest comes on a pooled connection, and only if the file is still the same;
    // otherwise the element sees a short body, as when the service breaks off.
    state.body->next += sent->bytes;
    if (state.body->next > state.body->last) co_return std::nullopt;
  }
}

void move_relay(RelayState state, asio::ip::tcp::socket& socket, asio::any_io_executor there);

asio::awaitable<void> relay_moved(RelayState state, int fd) {
  unique_fd owned(fd);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  socket.assign(asio::ip::tcp::v4(), owned.get(), error);
  if (error) co_return;
  owned.release();
  if (auto there = co_await relay_steps(state, socket, true))
    move_relay(std::move(state), socket, *there);
}

// The element's connection and the relay's state go on as a task of the loop `there`; the
// socket left here no longer holds the connection.
void move_relay(RelayState state, asio::ip::tcp::socket& socket, asio::any_io_executor there) {
  std::error_code error;
  const int fd = socket.release(error);
  if (error) return;
  spawn_detached(std::move(there), relay_moved(std::move(state), fd));
}

}  // namespace

asio::awaitable<void> relay_media(ProxyRequest request, asio::ip::tcp::socket& socket) {
  // One copy for both attempts and every continuation; the store's lock is held only while
  // copying.
  RelayState state;
  state.request = std::move(request);
  state.token = token_store().current();
  if (auto there = co_await relay_steps(state, socket, false))
    move_relay(std::move(state), socket, *there);
}

}  // namespace zuno
