#pragma once

#include <string>

#include "bridge/response_payload.h"
#include "commands/command_call.h"
#include "http/http_client.h"

namespace zuno {

// {"status":…,"ok":…,"body":…}, keys in declaration order.
Json to_json(const HttpResponsePayload& payload);

// Failure texts the web interface receives.
std::string network_error(const http::Error& first, const http::Error& second);
std::string read_error(const http::Error& error);
std::string upload_error(const http::Error& second);

}  // namespace zuno
