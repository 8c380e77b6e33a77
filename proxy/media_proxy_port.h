#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace zuno {

// A write-once port cell: empty until the listener publishes, then fixed for good.
class PortCell {
 public:
  // Release ordering; a second store is ignored and the first value stays.
  void publish(std::uint16_t port);
  // Acquire ordering.
  std::optional<std::uint16_t> get() const;

 private:
  static constexpr std::uint32_t filled = 1u << 16;
  std::atomic<std::uint32_t> value_{0};
};

PortCell& MEDIA_PROXY_PORT();

}  // namespace zuno
