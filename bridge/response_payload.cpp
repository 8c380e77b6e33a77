#include "bridge/response_payload.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "base/text.h"

namespace zuno {
namespace {

asio::awaitable<Result<HttpResponsePayload, http::Error>> read_payload(http::Response response) {
  using Out = Result<HttpResponsePayload, http::Error>;
  HttpResponsePayload payload;
  payload.status = response.status();
  payload.ok = payload.status >= 200 && payload.status <= 299;
  auto body = co_await response.read_to_end();
  if (!body) co_return Out::failure(std::move(body).error());
  payload.body = is_valid_utf8(*body) ? std::move(*body) : to_valid_utf8(*body);
  co_return payload;
}

asio::awaitable<Result<HttpResponsePayload, ServiceError>> payload_here(http::Request request) {
  using R = Result<HttpResponsePayload, ServiceError>;
  auto response = co_await send_to_service(std::move(request));
  if (!response) co_return R::failure(std::move(response).error());
  auto payload = co_await read_payload(std::move(response).value());
  if (!payload) co_return R::failure(BodyUnreadable{std::move(payload).error()});
  co_return std::move(payload).value();
}

// The same on another loop: what crosses back must be default-constructible.
asio::awaitable<std::optional<Result<HttpResponsePayload, ServiceError>>> payload_there(
    http::Request request) {
  co_return co_await payload_here(std::move(request));
}

}  // namespace

// The request goes out on the loop whose pool holds an idle connection to the service, if this
// one's holds none: one round trip instead of a new connection's three.
asio::awaitable<Result<HttpResponsePayload, ServiceError>> service_payload(http::Request request) {
  auto here = co_await asio::this_coro::executor;
  if (auto there = http::client().loop_holding_idle_connection(request.url, here)) {
    auto payload =
        co_await asio::co_spawn(*there, payload_there(std::move(request)), asio::use_awaitable);
    co_return std::move(*payload);
  }
  co_return co_await payload_here(std::move(request));
}

}  // namespace zuno
