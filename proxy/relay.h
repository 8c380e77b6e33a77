#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "base/result.h"
#include "bridge/http_client.h"
#include "proxy/request_head.h"

namespace zuno {

// Fetches the media with the stored token and the element's range, on the default profile and
// then, when that gets no response, on the direct one, and writes the one response of the
// connection: the relayed head and body, or bad_gateway_response.
asio::awaitable<void> relay_media(ProxyRequest request, asio::ip::tcp::socket& socket);

// Sends the GET for `request.target` with Origin, Referer, Authorization (when `token` is not
// empty) and Range (when the element sent one) on `client`. A value with a byte a header may not
// hold fails the request before any traffic.
asio::awaitable<Result<http::Response, http::Error>> build_upstream_request(
    const ProxyRequest& request, const std::string& token, http::ClientProfile& client);

}  // namespace zuno
