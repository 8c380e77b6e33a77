#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "app/result.h"
#include "bridge/http_args.h"
#include "bridge/http_client.h"

namespace zuno {

// One fetch attempt on `profile`: the JSON headers, the service's Origin and Referer, the
// caller's bearer token (stored in the token store as well, before anything is sent) and a
// 20-second limit that also covers reading the body. Completes with the response head or with
// the error when there is no response.
asio::awaitable<Result<http::Response, http::Error>> send_with(http::ClientProfile& profile,
                                                               std::string method,
                                                               const HttpRequestArgs& args);

}  // namespace zuno
