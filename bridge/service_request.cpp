/*
 * Builds requests to the service and sends them with one fallback. `service_request` puts the
 * headers together, and `send_to_service` takes a finished request, so that both routes send the
 * same one.
 */
#include "bridge/service_request.h"

#include <asio/this_coro.hpp>

#include "base/settings.h"
#include "base/text.h"

namespace zuno {

http::Request service_request(ServiceCall call) {
  http::Request request;
  request.method = std::move(call.method);
  request.url = std::move(call.url);
  request.total_timeout = call.time_limit;
  request.headers = std::move(call.leading_headers);
  request.headers.push_back({"Origin", service_origin()});
  request.headers.push_back({"Referer", service_referer()});
  // `call.token` is only a view, so its text must live until this function returns; the header
  // gets its own copy.
  std::string_view token = trim_white_space(call.token);
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  return request;
}

asio::awaitable<Result<http::Response, NoResponse>> send_to_service(http::Request request) {
  using R = Result<http::Response, NoResponse>;
  // The copy is cheap: a file part's bytes are shared, and bodies sent this way are small.
  http::Request second = request;
  auto first = co_await http::client().send(std::move(request));
  if (first) co_return std::move(first).value();
  // A cancelled task and a broken route both end in a failed send, so the task's own cancellation
  // state tells them apart.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // One error fills both fields, so it is copied before `first` gives it up.
    http::Error error = first.error();
    co_return R::failure(NoResponse{std::move(first).error(), std::move(error)});
  }
  auto direct = co_await http::direct_client().send(std::move(second));
  if (direct) co_return std::move(direct).value();
  co_return R::failure(NoResponse{std::move(first).error(), std::move(direct).error()});
}

}  // namespace zuno
