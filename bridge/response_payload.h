#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "app/result.h"
#include "bridge/http_client.h"
#include "commands/command_call.h"

namespace zuno {

// The reply record of `zuno_fetch` and `zuno_upload_file`.
struct HttpResponsePayload {
  std::uint16_t status = 0;
  bool ok = false;
  std::string body;
};

// {"status":…,"ok":…,"body":…}, keys in declaration order.
Json to_json(const HttpResponsePayload& payload);

// Reads the rest of the body (still under the attempt's time limit) and decodes it as UTF-8,
// each malformed sequence becoming U+FFFD.
asio::awaitable<Result<HttpResponsePayload, http::Error>> read_payload(http::Response response);

// Failure texts the web interface receives.
std::string network_error(const http::Error& first, const http::Error& second);
std::string read_error(const http::Error& error);
std::string upload_error(const http::Error& second);

}  // namespace zuno
