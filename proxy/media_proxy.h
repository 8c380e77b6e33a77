#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

namespace zuno {

// A head that has not arrived by then is abandoned: a silent peer would otherwise hold its
// descriptor and buffer for good.
inline constexpr std::chrono::seconds request_head_time_limit{60};

// The listener task: binds 127.0.0.1 on a port the system picks, publishes the port in
// MEDIA_PROXY_PORT and serves connections for the rest of the process. Ends at once, port
// unpublished, when binding fails.
asio::awaitable<void> start_media_proxy();

// The accept loop of a bound listener: one task per connection, each on a strand of its own.
// Never ends; a failed accept is dropped, with a short pause when descriptors have run out.
asio::awaitable<void> serve_media_proxy(asio::ip::tcp::acceptor acceptor);

// Serves the one request of an accepted connection, then closes it.
asio::awaitable<void> handle_proxy_connection(
    asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration head_time_limit = request_head_time_limit);

}  // namespace zuno
