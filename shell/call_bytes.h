#pragma once

// Bytes that a page's call sends ahead of its message. A large byte array (an upload's file)
// would cross the message bridge as JSON text several times its size and be parsed on the GTK
// main thread; instead the page's transport script posts the bytes as the body of a request to
// the app's own scheme (zuno://shell/call-bytes/ID/LENGTH), and the call's message then names
// them by ID. The store holds them in between.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuno::shell {

// Where a call's bytes are posted, after the app's scheme and the shell's host.
inline constexpr std::string_view call_bytes_path_prefix = "/call-bytes/";

// What a posted body's address says: the call's ID (32 lower-case hex digits, random per call)
// and the body's length in bytes.
struct CallBytesAddress {
  std::string id;
  std::size_t length = 0;
};

// Reads "/call-bytes/ID/LENGTH"; empty for any other path or a malformed one.
std::optional<CallBytesAddress> parse_call_bytes_path(std::string_view path);

// Bodies waiting for the calls that name them. Used on the main thread only, where both the
// scheme's requests and the script messages arrive. A body is claimed once, from the web view
// that posted it; one left unclaimed (its message never came, or the body was posted by
// something other than the shell's script) is dropped after `max_age`, and at most
// `max_waiting` are kept, the oldest dropped first, so that posts nobody claims cannot pile up.
class CallBytesStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t max_waiting = 8;
  static constexpr Clock::duration max_age = std::chrono::seconds(60);

  // `view` identifies the web view that posted the body; it is compared, never used.
  void put(std::string id, const void* view, std::vector<std::uint8_t> bytes,
           Clock::time_point now = Clock::now());
  std::optional<std::vector<std::uint8_t>> take(std::string_view id, const void* view,
                                                Clock::time_point now = Clock::now());
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    std::string id;
    const void* view;
    Clock::time_point posted;
    std::vector<std::uint8_t> bytes;
  };
  void drop_expired(Clock::time_point now);
  std::vector<Waiting> waiting_;  // in the order posted
};

// The window host's store.
CallBytesStore& call_bytes_store();

}  // namespace zuno::shell
