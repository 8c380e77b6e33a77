#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zuno::http {
struct Url;
}  // namespace zuno::http

namespace zuno::http::detail {

// How many idle connections one profile keeps open in the whole process, whatever the number of
// loops: enough for a page's parallel requests and seeks, few enough to be a good client of the
// service (browsers keep six per host).
inline constexpr int idle_connections_per_profile = 8;

// Which loops of one profile hold idle connections, and to which origins. Each loop has its own
// libcurl pool, and a connection cannot move between pools; a request that would find none idle
// on its own loop can go to the loop that has one, and save the handshakes. Shared by the
// profile's loops; each publishes what it holds, any task may ask.
class IdleConnections {
 public:
  // What `loop` holds idle now, by origin key (see connection_key), replacing what it said
  // before.
  void publish(asio::io_context* loop, std::unordered_map<std::string, int> by_origin);
  // The loop to send a request to `origin` on: `here` when it holds an idle connection to it,
  // else another loop that does, else null. The connection counts as taken until its loop
  // publishes again, so that requests at the same moment spread over the idle ones.
  asio::io_context* claim(const std::string& origin, asio::io_context* here);
  // How many idle connections the profile's loops hold beyond its limit. During a burst the
  // connections come and go faster than a limit could be kept without closing ones the next
  // request would have reused, so the loops trim only what stays idle.
  int over_limit() const;
  // Takes up to `available` of the connections beyond the limit for `loop` to end, at once for
  // all loops: two loops trimming at the same moment must not both end the whole excess. What
  // it takes counts as gone until the loop publishes again.
  int reserve_trim(asio::io_context* loop, int available);

 private:
  struct Held {
    asio::io_context* loop;
    std::unordered_map<std::string, int> by_origin;
    int total = 0;
  };
  Held* find(asio::io_context* loop);
  mutable std::mutex lock_;
  std::vector<Held> loops_;
  std::atomic<int> total_{0};
};

// The key connections are pooled under: scheme, host and effective port; empty for an address
// that does not parse.
std::string connection_key(const Url& url);
std::string connection_key(std::string_view url);

}  // namespace zuno::http::detail
