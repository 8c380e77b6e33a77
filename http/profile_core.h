#pragma once

#include <curl/curl.h>

#include <array>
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

}  // namespace zuno::http::detail
