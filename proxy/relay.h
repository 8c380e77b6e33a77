#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string_view>

#include "http/http_client.h"
#include "proxy/body_resume.h"
#include "proxy/request_head.h"

namespace zuno {

// Fetches the media with the stored token and the element's range, on the default profile and
// then, when that gets no response, on the direct one, and writes the one response of the
// connection: the relayed head and body, or bad_gateway_response.
asio::awaitable<void> relay_media(ProxyRequest request, asio::ip::tcp::socket& socket);

// The GET for `request.target`: the service request with `token` (see service_request), then
// Range when the element sent one. Sending it is the caller's; a value with a byte a header may
// not hold fails the request then, before any traffic.
http::Request upstream_request(const ProxyRequest& request, std::string_view token);

// The request for the rest of `body` after a stalled element let its transfer go: the same
// request with the remaining range, which the service serves only while `body.validator` still
// names its file (If-Range).
http::Request continuation_request(const ProxyRequest& request, std::string_view token,
                                   const ResumableBody& body);

}  // namespace zuno
