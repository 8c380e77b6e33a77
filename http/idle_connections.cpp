/*
 * Keeps counts of idle connections by loop and origin, with a running total across the loops.
 * publish() replaces one loop's counts, while claim() and reserve_trim() lower them straight away,
 * ahead of that loop's next publish(). These three change the state under lock_; over_limit() only
 * reads the atomic total, so its answer is a hint that reserve_trim() works out again under the
 * lock.
 */
#include "http/idle_connections.h"

#include <algorithm>

#include "http/url.h"

namespace zuno::http::detail {

IdleConnections::Held* IdleConnections::find(asio::io_context* loop) {
  for (Held& held : loops_) {
    if (held.loop == loop) return &held;
  }
  return nullptr;
}

void IdleConnections::publish(asio::io_context* loop,
                              std::unordered_map<std::string, int> by_origin) {
  int total = 0;
  for (const auto& [origin, count] : by_origin) total += count;
  std::lock_guard guard(lock_);
  Held* held = find(loop);
  if (!held) held = &loops_.emplace_back(Held{loop, {}, 0});
  // Adding only the difference leaves the other loops' shares alone: a loop going from 3 to 5 adds
  // 2.
  total_.fetch_add(total - held->total, std::memory_order_relaxed);
  held->by_origin = std::move(by_origin);
  held->total = total;
}

asio::io_context* IdleConnections::claim(const std::string& origin, asio::io_context* here) {
  std::lock_guard guard(lock_);
  auto take = [&](Held& held) {
    auto found = held.by_origin.find(origin);
    // An origin whose connections are all claimed stays in the map with a count of 0.
    if (found == held.by_origin.end() || found->second <= 0) return false;
    --found->second;
    --held.total;
    total_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  };
  if (Held* own = find(here); own && take(*own)) return here;
  for (Held& held : loops_) {
    if (held.loop != here && take(held)) return held.loop;
  }
  return nullptr;
}

int IdleConnections::over_limit() const {
  return std::max(0, total_.load(std::memory_order_relaxed) - idle_connections_per_profile);
}

int IdleConnections::reserve_trim(asio::io_context* loop, int available) {
  std::lock_guard guard(lock_);
  Held* held = find(loop);
  if (!held) return 0;
  const int excess = total_.load(std::memory_order_relaxed) - idle_connections_per_profile;
  // With 11 idle in total, 2 available and 5 held, min(3, 2, 5) takes 2, and the next loop to ask
  // sees an excess of 1.
  const int taken = std::max(0, std::min({excess, available, held->total}));
  held->total -= taken;
  total_.fetch_sub(taken, std::memory_order_relaxed);
  return taken;
}

std::string connection_key(const Url& url) {
  return url.scheme + "://" + url.host + ":" + std::to_string(url.effective_port());
}

std::string connection_key(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? connection_key(*parsed) : std::string();
}

}  // namespace zuno::http::detail
