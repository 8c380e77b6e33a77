#pragma once

// Bytes that a page's call sends ahead of its message. A large byte array (an upload's file)
// would cross the message bridge as JSON text several times its size and be parsed on the GTK
// main thread; instead the page's transport script posts the bytes, in pieces, as the bodies of
// requests to the app's own scheme (zuno://shell/call-bytes/ID/TOTAL/OFFSET), and the call's
// message then names them by ID. The store holds them in between. Pieces, because WebKit hands a
// request's body to the app on the main thread: a whole 50 MiB body held it for hundreds of
// milliseconds.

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

// What a posted piece's address says: the call's ID (32 lower-case hex digits, random per
// call), the length of all its bytes, and where in them the piece starts.
struct CallBytesAddress {
  std::string id;
  std::size_t total = 0;
  std::size_t offset = 0;
};

// Reads "/call-bytes/ID/TOTAL/OFFSET"; empty for any other path or a malformed one.
std::optional<CallBytesAddress> parse_call_bytes_path(std::string_view path);

// Bytes being posted and bytes waiting for the calls that name them. Used on the main thread
// only, where both the scheme's requests and the script messages arrive. Pieces come one at a
// time and in order: while one is read, the bytes so far are lent out to be appended to, so no
// two threads ever share them. Bytes are claimed once, from the web view that posted them; those
// nobody claims (their message never came, or something other than the shell's script posted
// them) are dropped `max_age` after their last piece, and at most `max_entries` are kept, the
// oldest dropped first, so that posts nobody claims cannot pile up.
class CallBytesStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::size_t max_entries = 8;
  static constexpr Clock::duration max_age = std::chrono::seconds(60);

  // The bytes so far, for the piece at `address` to be appended to; empty when the piece does
  // not follow on from them (a gap, an overlap, a piece already being read, bytes already whole)
  // or comes from another view. A piece at offset 0 starts the ID afresh. `view` identifies the
  // web view; it is compared, never used.
  std::optional<Bytes> lend(const CallBytesAddress& address, const void* view,
                            Clock::time_point now = Clock::now());
  // Gives back what `lend` handed out, the piece appended; false (and the ID forgotten) when the
  // bytes went past their announced total or the ID was dropped meanwhile.
  bool give_back(std::string_view id, Bytes bytes, Clock::time_point now = Clock::now());
  // Forgets an ID whose piece could not be read.
  void drop(std::string_view id);
  // The whole bytes of `id`, posted from `view`; once only.
  std::optional<Bytes> take(std::string_view id, const void* view,
                            Clock::time_point now = Clock::now());
  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    const void* view;
    std::size_t total;
    Clock::time_point touched;
    Bytes bytes;
    bool lent = false;
  };
  void drop_expired(Clock::time_point now);
  std::vector<Entry> entries_;  // oldest first
};

// The window host's store.
CallBytesStore& call_bytes_store();

}  // namespace zuno::shell
