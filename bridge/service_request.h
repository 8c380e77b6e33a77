#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/http_client.h"

namespace zuno {

// What a caller decides about a request to the messaging service; the service's own headers
// come from `service_request`.
struct ServiceCall {
  std::string method = "GET";
  std::string url;
  // Sent before the service's headers, in order.
  std::vector<http::Header> leading_headers;
  // The bearer token; white space around it is cut and an empty one sends no Authorization.
  std::string_view token;
  std::optional<std::chrono::milliseconds> time_limit;
};

// The request every call to the service makes: the caller's headers, then Origin and Referer
// naming the service itself and the bearer token, under the caller's time limit.
http::Request service_request(ServiceCall call);

// Neither route got a response. When the first attempt was cancelled there is no second one,
// and both fields hold the first attempt's error.
struct NoResponse {
  http::Error default_route;
  http::Error direct_route;
};

// Sends `request` on the default profile (the environment's proxy) and, when that gets no
// response, once more on the direct profile: a broken proxy must not cut the app off. A first
// attempt cut short by cancelling the calling task is not retried.
asio::awaitable<Result<http::Response, NoResponse>> send_to_service(http::Request request);

}  // namespace zuno
