#pragma once

#include <curl/curl.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>

#include "http/curl_handles.h"
#include "http/idle_connections.h"

namespace zuno::http::detail {

// What all loops of one profile share: the cookie jar (with DNS answers and TLS sessions) in a
// share handle whose locks make it safe across the loops' threads, the proxy choice and the
// count of idle connections.
struct ProfileCore {
  explicit ProfileCore(bool direct);
  const bool direct;
  CurlShare share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  IdleConnections idle;
};

class ProfileLoop;

// The io_context whose loop runs `executor`, or null when it is not an io_context's.
asio::io_context* io_context_of(const asio::any_io_executor& executor);

// The profile's loop on the io_context that runs `executor`, made on first use there and kept
// until that io_context shuts down.
std::shared_ptr<ProfileLoop> profile_loop(const asio::any_io_executor& executor,
                                          const std::shared_ptr<ProfileCore>& core);

}  // namespace zuno::http::detail
