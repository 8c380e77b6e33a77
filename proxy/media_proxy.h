#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>

#include "base/result.h"
#include "proxy/peer_check.h"

namespace zuno {

// A head that has not arrived by then is abandoned: a silent peer would otherwise hold its
// descriptor and buffer for good.
inline constexpr std::chrono::seconds request_head_time_limit{60};

// A listening socket on 127.0.0.1 with a port the system picks. It and every connection it
// accepts are closed on exec, so no process the app starts (the web view's helpers) holds them.
Result<asio::ip::tcp::acceptor, std::error_code> open_media_listener(
    const asio::any_io_executor& executor);

// The listener task: binds 127.0.0.1 on a port the system picks, publishes the port in
// MEDIA_PROXY_PORT and serves connections for the rest of the process. Ends at once, port
// unpublished, when binding fails. `peers` decides who may use it; empty, everyone.
asio::awaitable<void> start_media_proxy(PeerCheck peers = {});

// The accept loop of a bound listener: one task per connection, the connections spread over the
// loops of the runtime that runs the listener.
// Never ends; a failed accept is dropped, with a short pause when descriptors have run out.
asio::awaitable<void> serve_media_proxy(asio::ip::tcp::acceptor acceptor, PeerCheck peers = {});

// Serves the one request of an accepted connection, then closes it. A peer that `peers` turns
// away gets the same refusal as a bad request, after the head's own checks and before anything
// goes upstream.
asio::awaitable<void> handle_proxy_connection(
    asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration head_time_limit = request_head_time_limit,
    PeerCheck peers = {});

}  // namespace zuno
