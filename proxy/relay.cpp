#include "proxy/relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "bridge/service_request.h"
#include "bridge/token_store.h"
#include "proxy/response_head.h"

namespace zuno {
namespace {

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Both buffers are fixed, and the kernel doubles each for its own bookkeeping. Left to itself,
// Linux grows them to megabytes while the relay keeps up and keeps them when the element stalls:
// a thousand stalled streams took the machine's TCP memory past its limit, and every other
// connection waited out retransmission timeouts (at 256 KiB each, some still did). At these
// sizes a stream still moves several TLS records per wake-up.
constexpr int element_send_buffer = 128 * 1024;
constexpr int service_receive_buffer = 128 * 1024;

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
  upstream.receive_buffer = service_receive_buffer;
  return upstream;
}

asio::awaitable<void> relay_media(ProxyRequest request, asio::ip::tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  // One copy for both attempts; the store's lock is held only while copying.
  const std::string token = token_store().current();
  // While the service has not answered, the element may give up: the transfer goes with it.
  // A first attempt cut short because the element left is not retried on the direct route.
  auto outcome = co_await (send_to_service(upstream_request(request, token)) ||
                           element_closes(socket, request.sender_shut));
  if (outcome.index() != 0) co_return;
  auto response = std::get<0>(std::move(outcome));
  if (!response) {
    co_await asio::async_write(socket, asio::buffer(bad_gateway_response), as_tuple);
    co_return;
  }
  http::Response& upstream = response.value();

  std::array<std::optional<std::string_view>, copied_header_names.size()> copied;
  for (std::size_t i = 0; i < copied.size(); ++i)
    copied[i] = upstream.header(copied_header_names[i]);
  std::optional<std::string_view> allowed_origin;
  if (request.allowed_origin) allowed_origin = *request.allowed_origin;
  std::string head = compose_response_head(upstream.status(), allowed_origin, copied);
  auto [head_error, head_written] =
      co_await asio::async_write(socket, asio::buffer(head), as_tuple);
  if (head_error) co_return;
  std::string().swap(head);

  std::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(element_send_buffer), ignored);

  // The body goes from the service's socket to the element's on this thread as it arrives;
  // the transfer pauses while the element's socket is full and ends when the element leaves.
  co_await upstream.send_body_to(socket, !request.sender_shut);
}

}  // namespace zuno
