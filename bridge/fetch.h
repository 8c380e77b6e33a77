#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "bridge/response_payload.h"

namespace zuno {

// Argument record of `zuno_fetch`.
struct HttpRequestArgs {
  std::string method;
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> body;
};

// One service request with JSON headers, the service's Origin and Referer, the caller's bearer
// token (stored in the token store as well, before anything is sent) and a 20-second limit
// that also covers reading the body; on the default route, then the direct one. `method` is
// the request's method already checked and upper-cased; `args.method` is not read.
asio::awaitable<Result<HttpResponsePayload, ServiceError>> fetch(std::string method,
                                                                 const HttpRequestArgs& args);

}  // namespace zuno
