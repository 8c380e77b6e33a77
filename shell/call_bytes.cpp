#include "shell/call_bytes.h"

#include <algorithm>
#include <charconv>

#include "base/no_destructor.h"

namespace zuno::shell {

std::optional<CallBytesAddress> parse_call_bytes_path(std::string_view path) {
  if (!path.starts_with(call_bytes_path_prefix)) return std::nullopt;
  path.remove_prefix(call_bytes_path_prefix.size());
  auto slash = path.find('/');
  if (slash != 32) return std::nullopt;
  std::string_view id = path.substr(0, slash);
  bool hex = std::all_of(id.begin(), id.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  std::string_view digits = path.substr(slash + 1);
  CallBytesAddress address{std::string(id), 0};
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), address.length);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return address;
}

void CallBytesStore::put(std::string id, const void* view, std::vector<std::uint8_t> bytes,
                         Clock::time_point now) {
  drop_expired(now);
  // A second post under the same ID replaces the first rather than waiting beside it.
  std::erase_if(waiting_, [&](const Waiting& w) { return w.id == id; });
  if (waiting_.size() >= max_waiting) waiting_.erase(waiting_.begin());
  waiting_.push_back(Waiting{std::move(id), view, now, std::move(bytes)});
}

std::optional<std::vector<std::uint8_t>> CallBytesStore::take(std::string_view id,
                                                              const void* view,
                                                              Clock::time_point now) {
  drop_expired(now);
  auto found = std::find_if(waiting_.begin(), waiting_.end(),
                            [&](const Waiting& w) { return w.id == id && w.view == view; });
  if (found == waiting_.end()) return std::nullopt;
  std::vector<std::uint8_t> bytes = std::move(found->bytes);
  waiting_.erase(found);
  return bytes;
}

void CallBytesStore::drop_expired(Clock::time_point now) {
  std::erase_if(waiting_, [&](const Waiting& w) { return now - w.posted > max_age; });
}

CallBytesStore& call_bytes_store() {
  static NoDestructor<CallBytesStore> store;
  return *store;
}

}  // namespace zuno::shell
