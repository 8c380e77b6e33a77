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
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CallBytesAddress> parse_call_bytes_path(std::string_view path) {
  if (!path.starts_with(call_bytes_path_prefix)) return std::nullopt;
  path.remove_prefix(call_bytes_path_prefix.size());
  auto first_slash = path.find('/');
  if (first_slash != 32) return std::nullopt;
  std::string_view id = path.substr(0, first_slash);
  bool hex = std::all_of(id.begin(), id.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  std::string_view rest = path.substr(first_slash + 1);
  auto second_slash = rest.find('/');
  if (second_slash == std::string_view::npos) return std::nullopt;
  auto total = parse_size(rest.substr(0, second_slash));
  auto offset = parse_size(rest.substr(second_slash + 1));
  if (!total || !offset || *offset > *total) return std::nullopt;
  return CallBytesAddress{std::string(id), *total, *offset};
}

std::optional<CallBytesStore::Bytes> CallBytesStore::lend(const CallBytesAddress& address,
                                                          const void* view, Clock::time_point now) {
  drop_expired(now);
  if (address.offset == 0) {
    drop(address.id);
    if (entries_.size() >= max_entries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{address.id, view, address.total, now, Bytes(), true});
    return Bytes();
  }
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.id == address.id; });
  if (found == entries_.end() || found->lent || found->view != view ||
      found->total != address.total || found->bytes.size() != address.offset ||
      address.offset >= found->total) {
    return std::nullopt;
  }
  found->lent = true;
  found->touched = now;
  return std::move(found->bytes);
}

bool CallBytesStore::give_back(std::string_view id, Bytes bytes, Clock::time_point now) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.id == id && e.lent; });
  if (found == entries_.end()) return false;
  if (bytes.size() > found->total) {
    entries_.erase(found);
    return false;
  }
  found->bytes = std::move(bytes);
  found->lent = false;
  found->touched = now;
  return true;
}

void CallBytesStore::drop(std::string_view id) {
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

std::optional<CallBytesStore::Bytes> CallBytesStore::take(std::string_view id, const void* view,
                                                          Clock::time_point now) {
  drop_expired(now);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.id == id && e.view == view && !e.lent && e.bytes.size() == e.total;
  });
  if (found == entries_.end()) return std::nullopt;
  Bytes bytes = std::move(found->bytes);
  entries_.erase(found);
  return bytes;
}

void CallBytesStore::drop_expired(Clock::time_point now) {
  // A lent entry is being read: it expires once given back, if its next piece never comes.
  std::erase_if(entries_, [&](const Entry& e) { return !e.lent && now - e.touched > max_age; });
}

CallBytesStore& call_bytes_store() {
  static NoDestructor<CallBytesStore> store;
  return *store;
}

}  // namespace zuno::shell
