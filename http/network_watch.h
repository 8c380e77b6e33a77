#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <thread>

#include "base/unique_fd.h"

namespace zuno::http {

// Whether one datagram of rtnetlink's address and route groups tells of a change that can cut
// connections: an address added or removed, or a default route (of the main table) added or
// removed. Other routes, and anything that does not parse, tell nothing.
bool tells_of_path_change(std::span<const std::uint8_t> datagram);

// Watches the machine's addresses and default routes on a thread of its own and calls `changed`
// there after each datagram that tells of a change. Without rtnetlink (a sandbox that refuses
// the socket) it watches nothing.
class NetworkWatch {
 public:
  explicit NetworkWatch(std::function<void()> changed);
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  ~NetworkWatch();

  bool watching() const { return thread_.joinable(); }

 private:
  void run();

  std::function<void()> changed_;
  unique_fd netlink_;
  unique_fd stop_;
  std::thread thread_;
};

}  // namespace zuno::http
