#include "bridge/response_payload.h"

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

}  // namespace

asio::awaitable<Result<HttpResponsePayload, ServiceError>> service_payload(http::Request request) {
  using R = Result<HttpResponsePayload, ServiceError>;
  auto response = co_await send_to_service(std::move(request));
  if (!response) co_return R::failure(std::move(response).error());
  auto payload = co_await read_payload(std::move(response).value());
  if (!payload) co_return R::failure(BodyUnreadable{std::move(payload).error()});
  co_return std::move(payload).value();
}

}  // namespace zuno
