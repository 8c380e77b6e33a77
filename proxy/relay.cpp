#include "proxy/relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/settings.h"
#include "bridge/token_store.h"
#include "proxy/response_head.h"

namespace zuno {
namespace {

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<http::Response, http::Error>> build_upstream_request(
    const ProxyRequest& request, const std::string& token, http::ClientProfile& client) {
  http::Request upstream;
  upstream.method = "GET";
  upstream.url = request.target;
  upstream.headers.push_back({"Origin", service_origin()});
  upstream.headers.push_back({"Referer", service_referer()});
  if (!token.empty()) upstream.headers.push_back({"Authorization", "Bearer " + token});
  if (request.range) upstream.headers.push_back({"Range", *request.range});
  co_return co_await client.send(std::move(upstream));
}

asio::awaitable<void> relay_media(ProxyRequest request, asio::ip::tcp::socket& socket) {
  // One copy for both attempts; the store's lock is held only while copying.
  const std::string token = token_store().current();
  auto response = co_await build_upstream_request(request, token, http::client());
  if (!response) response = co_await build_upstream_request(request, token, http::direct_client());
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

  // One chunk at a time: the next is asked for only once this one is fully written, and the
  // transfer stays paused meanwhile, so a slow element holds at most one chunk here.
  for (;;) {
    auto chunk = co_await upstream.next_chunk();
    if (!chunk || !chunk.value()) break;
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(*chunk.value()), as_tuple);
    if (error) break;
  }
  // Leaving drops the response, which abandons the rest of the transfer.
}

}  // namespace zuno
