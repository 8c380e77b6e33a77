#include "proxy/media_proxy.h"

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
#include "base/settings.h"
#include "base/unique_fd.h"
#include "proxy/media_proxy_port.h"
#include "proxy/relay.h"
#include "proxy/request_head.h"

namespace zuno {
namespace {

using asio::ip::tcp;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How long the accept loop rests once the process is out of descriptors. Until a connection
// ends, the listening socket stays readable and every accept fails at once.
constexpr std::chrono::milliseconds descriptor_pause{50};

bool out_of_descriptors(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

asio::awaitable<std::optional<RequestHead>> read_head_in_time(
    tcp::socket& socket, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  LineReader<tcp::socket> reader(socket, max_request_head_size);
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto reading = read_request_head(reader);
  auto expiry = deadline.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(reading) || std::move(expiry));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

Result<tcp::acceptor, std::error_code> open_media_listener(const asio::any_io_executor& executor) {
  using Out = Result<tcp::acceptor, std::error_code>;
  const tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Made close-on-exec by the call that makes it: a flag set afterwards could miss an exec that
  // another thread starts in between.
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Out::failure(std::error_code(errno, asio::error::get_system_category()));
  tcp::acceptor acceptor(executor);
  std::error_code error;
  acceptor.assign(address.protocol(), fd.get(), error);
  if (error) return Out::failure(error);
  fd.release();
  acceptor.bind(address, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Out::failure(error);
  return Out(std::move(acceptor));
}

asio::awaitable<void> start_media_proxy(PeerCheck peers) {
  auto listener = open_media_listener(co_await asio::this_coro::executor);
  if (!listener) co_return;
  std::error_code error;
  tcp::endpoint bound = listener->local_endpoint(error);
  if (!error) MEDIA_PROXY_PORT().publish(bound.port());
  co_await serve_media_proxy(std::move(listener).value(), std::move(peers));
}

asio::awaitable<void> serve_media_proxy(tcp::acceptor acceptor, PeerCheck peers) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // Whoever made the acceptor, accept4 below must return at once and leave the waiting to the
  // loop.
  std::error_code error;
  acceptor.non_blocking(true, error);
  for (;;) {
    // accept4 rather than asio's accept, which cannot make the connection close-on-exec in the
    // same call.
    unique_fd fd(
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read, as_tuple);
      } else if (out_of_descriptors(code)) {
        pause.expires_after(descriptor_pause);
        co_await pause.async_wait(as_tuple);
      }
      continue;
    }
    // Each connection lives on one loop, taken in turn: its socket, its task and the transfer
    // that feeds it stay on that loop's thread.
    tcp::socket socket(next_loop(executor));
    socket.assign(tcp::v4(), fd.get(), error);
    if (error) continue;
    fd.release();
    auto loop = socket.get_executor();
    spawn_detached(loop,
                   handle_proxy_connection(std::move(socket), request_head_time_limit, peers));
  }
}

asio::awaitable<void> handle_proxy_connection(tcp::socket socket,
                                              std::chrono::steady_clock::duration head_time_limit,
                                              PeerCheck peers) {
  std::error_code error;
  const std::uint16_t port = socket.local_endpoint(error).port();
  std::optional<RequestHead> head = co_await read_head_in_time(socket, head_time_limit);
  if (!head) co_return;
  std::optional<ProxyRequest> request = accept_request(std::move(*head), service_origin(), port);
  // The peer is looked up only for requests the head's own checks let through: those are cheap.
  if (request && peers && !co_await peers(socket)) request.reset();
  if (!request) {
    co_await asio::async_write(socket, asio::buffer(bad_request_response), as_tuple);
    co_return;
  }
  co_await relay_media(std::move(*request), socket);
}

}  // namespace zuno
