/*
 * Reads the addresses of posted pieces and holds the bytes they fill until a call claims them. The
 * piece side takes its buffer with bytes_for_piece and reports back through piece_written or fail;
 * the message side uses claim. Both reach find_or_make, so whichever comes first creates the entry
 * and the other gets the same buffer. Both also expire stale entries before looking anything up.
 * Nothing here locks, so the entries and the pointers into their vector depend on single-threaded
 * use.
 */
#include "shell/call_bytes.h"

#include <algorithm>
#include <charconv>

#include "base/no_destructor.h"

namespace zuno::shell {
namespace {

// A decimal without leading zeros (other than "0" itself) that fits a size_t.
std::optional<std::size_t> parse_size(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::size_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit without an error: "12x" yields 12 with `end` at the x.
  // Only the comparison with the end of the text rejects it; overflow shows up in `error`.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_call_bytes_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<CallBytesAddress> parse_call_bytes_path(std::string_view path) {
  if (!path.starts_with(call_bytes_path_prefix)) return std::nullopt;
  path.remove_prefix(call_bytes_path_prefix.size());
  auto first_slash = path.find('/');
  // A path with no further slash gives npos, which fails here too, so the substr calls below stay
  // in range.
  if (first_slash != 32) return std::nullopt;
  std::string_view id = path.substr(0, first_slash);
  if (!is_call_bytes_id(id)) return std::nullopt;
  std::string_view rest = path.substr(first_slash + 1);
  auto second_slash = rest.find('/');
  if (second_slash == std::string_view::npos) return std::nullopt;
  auto total = parse_size(rest.substr(0, second_slash));
  auto offset = parse_size(rest.substr(second_slash + 1));
  // The offset may equal the total, which lets the address "0/0" of an empty array through.
  if (!total || !offset || *offset > *total) return std::nullopt;
  return CallBytesAddress{std::string(id), *total, *offset};
}

// The returned pointer is good only until `entries_` next changes.
CallBytesStore::Entry* CallBytesStore::find_or_make(std::string_view id, std::size_t total,
                                                    const void* view, Clock::time_point now) {
  auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (found != entries_.end()) {
    if (!found->bytes || found->view != view || found->bytes->total() != total) return nullptr;
    return &*found;
  }
  // Allocated before the eviction below, so that a failed allocation costs no other call its
  // bytes.
  auto bytes = ArrivingBytes::make(total, piece_size);
  if (!bytes) return nullptr;
  if (entries_.size() >= max_entries) {
    if (entries_.front().bytes) entries_.front().bytes->fail();
    entries_.erase(entries_.begin());
  }
  entries_.push_back(Entry{std::string(id), view, now, std::move(bytes)});
  return &entries_.back();
}

std::shared_ptr<ArrivingBytes> CallBytesStore::bytes_for_piece(const CallBytesAddress& address,
                                                               const void* view,
                                                               Clock::time_point now) {
  expire(now);
  Entry* entry = find_or_make(address.id, address.total, view, now);
  if (!entry) return nullptr;
  entry->touched = now;
  return entry->bytes;
}

void CallBytesStore::piece_written(std::string_view id, Clock::time_point now) {
  auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (found == entries_.end()) return;
  found->touched = now;
  // Whole and claimed: the call holds them. The ID stays behind, empty, so that it is neither
  // claimed again nor filled anew.
  if (found->claimed && found->bytes && found->bytes->complete()) found->bytes.reset();
}

void CallBytesStore::fail(std::string_view id) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.id != id) return false;
    if (e.bytes) e.bytes->fail();
    return true;
  });
}

std::shared_ptr<ArrivingBytes> CallBytesStore::claim(std::string_view id, std::size_t total,
                                                     const void* view, Clock::time_point now) {
  expire(now);
  if (!is_call_bytes_id(id)) return nullptr;
  Entry* entry = find_or_make(id, total, view, now);
  if (!entry || entry->claimed) return nullptr;
  entry->claimed = true;
  entry->touched = now;
  // Copied first, because piece_written may reset the entry's own pointer when all pieces came
  // before the message.
  auto bytes = entry->bytes;
  if (bytes->complete()) piece_written(id, now);
  return bytes;
}

void CallBytesStore::expire(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) {
    // Claimed bytes still arriving get 15 seconds since the last touch; unclaimed entries and
    // emptied ones get 60.
    if (now - e.touched <= (e.claimed && e.bytes ? max_gap : max_age)) return false;
    // A call still sending them ends with the failure instead of waiting for its time limit.
    if (e.bytes) e.bytes->fail();
    return true;
  });
}

CallBytesStore& call_bytes_store() {
  static NoDestructor<CallBytesStore> store;
  return *store;
}

}  // namespace zuno::shell
