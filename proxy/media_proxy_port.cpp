/*
 * Keeps the port and its filled flag in one atomic word, so a reader can't see one without the
 * other.
 */
#include "proxy/media_proxy_port.h"

#include "base/no_destructor.h"

namespace zuno {

void PortCell::publish(std::uint16_t port) {
  std::uint32_t empty = 0;
  // Port 8080 is stored as 65536 + 8080 = 73616; even port 0 would differ from empty.
  value_.compare_exchange_strong(empty, filled | port, std::memory_order_release,
                                 std::memory_order_relaxed);
}

std::optional<std::uint16_t> PortCell::get() const {
  std::uint32_t value = value_.load(std::memory_order_acquire);
  if (!(value & filled)) return std::nullopt;
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

PortCell& MEDIA_PROXY_PORT() {
  static NoDestructor<PortCell> cell;
  return *cell;
}

}  // namespace zuno
