#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "base/result.h"
#include "bridge/service_request.h"
#include "http/http_client.h"

namespace zuno {

// What `zuno_fetch` and `zuno_upload_file` give the page for a response.
struct HttpResponsePayload {
  std::uint16_t status = 0;
  bool ok = false;
  std::string body;
};

// The response head came, but its body could not be read.
struct BodyUnreadable {
  http::Error error;
};

// Why a call to the service has no payload.
using ServiceError = std::variant<NoResponse, BodyUnreadable>;

// Sends `request` with `send_to_service`, then reads the whole body (still under the request's
// time limit) and decodes it as UTF-8, each malformed sequence becoming U+FFFD.
asio::awaitable<Result<HttpResponsePayload, ServiceError>> service_payload(http::Request request);

}  // namespace zuno
