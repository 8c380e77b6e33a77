#pragma once

// Bytes that a page's call sends ahead of its message. A large byte array (an upload's file)
// would cross the message bridge as JSON text several times its size and be parsed on the GTK
// main thread; instead the page's transport script posts the bytes, in pieces, as the bodies of
// requests to the app's own scheme (zuno://shell/call-bytes/ID/TOTAL/OFFSET), and the call's
// message then names them by ID. The store holds them in between. Pieces, because WebKit hands a
// request's body to the app on the main thread: a whole 50 MiB body held it for hundreds of
// milliseconds; and pieces let the upload start with the first of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/arriving_bytes.h"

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

// Bytes being posted and the calls that name them. Used on the main thread only, where both
// the scheme's requests and the script messages arrive. The page sends the call's message and
// several pieces at once, so either may come first: whichever does makes the entry, with room
// for all of the announced bytes, and each piece is then written into its own place off the
// main thread while the call already sends the front of them. Bytes are claimed once, from the
// web view that posts them. Claimed bytes whose next piece is `max_gap` overdue fail, which
// ends their upload; unclaimed ones (their message never came, or something other than the
// shell's script posted them) are dropped `max_age` after their last piece, and at most
// `max_entries` are kept, the oldest dropped first, so that posts nobody claims cannot pile up.
class CallBytesStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Every piece but the last is this long; the page's script is given the same figure.
  static constexpr std::size_t piece_size = std::size_t{1} << 20;
  static constexpr std::size_t max_entries = 8;
  static constexpr Clock::duration max_age = std::chrono::seconds(60);
  static constexpr Clock::duration max_gap = std::chrono::seconds(15);

  // The bytes the piece at `address` goes into (the caller then asks them for the piece's
  // place); null when the ID's bytes were made by another view or for another total, or the
  // memory cannot be had. `view` identifies the web view; it is compared, never used.
  std::shared_ptr<ArrivingBytes> bytes_for_piece(const CallBytesAddress& address, const void* view,
                                                 Clock::time_point now = Clock::now());
  // A piece of `id` has been written: claimed bytes that are now whole are let go of (their
  // call holds them).
  void piece_written(std::string_view id, Clock::time_point now = Clock::now());
  // A piece of `id` could not be read: the bytes fail, and so does the call sending them.
  void fail(std::string_view id);
  // The bytes `id` names, `total` long, for a call from `view`; once only. Null when they were
  // made by another view or for another total, or claimed before.
  std::shared_ptr<ArrivingBytes> claim(std::string_view id, std::size_t total, const void* view,
                                       Clock::time_point now = Clock::now());
  // Fails claimed bytes whose next piece is overdue and drops unclaimed ones past their age.
  void expire(Clock::time_point now = Clock::now());
  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    const void* view;
    Clock::time_point touched;
    std::shared_ptr<ArrivingBytes> bytes;  // null once claimed and whole
    bool claimed = false;
  };
  Entry* find_or_make(std::string_view id, std::size_t total, const void* view,
                      Clock::time_point now);
  std::vector<Entry> entries_;  // oldest first
};

// The window host's store.
CallBytesStore& call_bytes_store();

}  // namespace zuno::shell
