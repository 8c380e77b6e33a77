#include "proxy/body_resume.h"

#include <charconv>

#include "base/text.h"

namespace zuno {
namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// "bytes FIRST-LAST/LENGTH" or "bytes FIRST-LAST/*".
std::optional<ByteRange> parse_content_range(std::string_view value) {
  value = trim_white_space(value);
  constexpr std::string_view unit = "bytes ";
  if (value.size() <= unit.size() ||
      !equals_ignoring_ascii_case(value.substr(0, unit.size()), unit))
    return std::nullopt;
  value.remove_prefix(unit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = decimal(value.substr(0, dash));
  auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  std::string_view length = value.substr(slash + 1);
  if (length != "*") {
    auto total = decimal(length);
    if (!total || *last >= *total) return std::nullopt;
  }
  return ByteRange{*first, *last};
}

bool offers_byte_ranges(std::optional<std::string_view> accept_ranges) {
  if (!accept_ranges) return false;
  std::string_view rest = *accept_ranges;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (equals_ignoring_ascii_case(trim_white_space(rest.substr(0, comma)), "bytes")) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// If-Range takes only a strong validator: a weak tag could match a different byte sequence.
std::optional<std::string> validator_of(const BodyFacts& facts) {
  if (facts.etag) {
    std::string_view tag = trim_white_space(*facts.etag);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return std::string(tag);
  }
  if (facts.last_modified) {
    std::string_view date = trim_white_space(*facts.last_modified);
    if (!date.empty()) return std::string(date);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ResumableBody> resumable_body(const BodyFacts& facts) {
  auto validator = validator_of(facts);
  if (!validator) return std::nullopt;
  if (facts.status == 200) {
    if (!offers_byte_ranges(facts.accept_ranges) || !facts.content_length) return std::nullopt;
    auto length = decimal(trim_white_space(*facts.content_length));
    if (!length || *length == 0) return std::nullopt;
    return ResumableBody{0, *length - 1, std::move(*validator)};
  }
  if (facts.status == 206 && facts.content_range) {
    auto range = parse_content_range(*facts.content_range);
    if (!range) return std::nullopt;
    return ResumableBody{range->first, range->last, std::move(*validator)};
  }
  return std::nullopt;
}

std::string remaining_range(const ResumableBody& body) {
  return "bytes=" + std::to_string(body.next) + "-" + std::to_string(body.last);
}

bool continues(const ResumableBody& body, unsigned status,
               std::optional<std::string_view> content_range) {
  if (status != 206 || !content_range) return false;
  auto range = parse_content_range(*content_range);
  return range && range->first == body.next && range->last == body.last;
}

}  // namespace zuno
