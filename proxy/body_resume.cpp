#include "proxy/body_resume.h"

#include <curl/curl.h>

#include "base/text.h"
#include "proxy/proc_text.h"

namespace zuno {
namespace {

// A modification date counts as a strong validator only when the answer was made at least this
// long after it: a file replaced within the same second, with the same length, would otherwise
// carry the same date.
constexpr std::int64_t date_strong_after_seconds = 60;

struct ContentRange {
  std::uint64_t first;
  std::uint64_t last;
  std::optional<std::uint64_t> complete_length;  // none for "*"
};

// "bytes FIRST-LAST/LENGTH" or "bytes FIRST-LAST/*".
std::optional<ContentRange> parse_content_range(std::string_view value) {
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
  auto first = parse_number<std::uint64_t>(value.substr(0, dash));
  auto last = parse_number<std::uint64_t>(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  std::string_view length = value.substr(slash + 1);
  if (length == "*") return ContentRange{*first, *last, std::nullopt};
  auto complete = parse_number<std::uint64_t>(length);
  if (!complete || *last >= *complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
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

bool is_strong_tag(std::string_view tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

// If-Range takes only a strong validator: a weak tag may name other bytes, and a date only
// stands in when there is no tag at all and it is strong itself.
std::optional<std::string> strong_validator(const BodyFacts& facts, bool& is_date) {
  if (facts.etag) {
    std::string_view tag = trim_white_space(*facts.etag);
    if (!is_strong_tag(tag)) return std::nullopt;
    is_date = false;
    return std::string(tag);
  }
  if (!facts.last_modified || !facts.date) return std::nullopt;
  std::string_view modified = trim_white_space(*facts.last_modified);
  auto modified_at = parse_http_date(modified);
  auto answered_at = parse_http_date(*facts.date);
  if (!modified_at || !answered_at || *answered_at - *modified_at < date_strong_after_seconds)
    return std::nullopt;
  is_date = true;
  return std::string(modified);
}

// The bytes are the representation's own: ranges of a coded body would join coded bytes, and
// the element is never told of the coding.
bool without_coding(std::optional<std::string_view> content_encoding) {
  return !content_encoding ||
         equals_ignoring_ascii_case(trim_white_space(*content_encoding), "identity");
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string terminated(text);
  const time_t seconds = curl_getdate(terminated.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::optional<ResumableBody> resumable_body(const BodyFacts& facts) {
  if (!without_coding(facts.content_encoding)) return std::nullopt;
  bool is_date = false;
  auto validator = strong_validator(facts, is_date);
  if (!validator) return std::nullopt;
  if (facts.status == 200) {
    if (!offers_byte_ranges(facts.accept_ranges) || !facts.content_length) return std::nullopt;
    auto length = parse_number<std::uint64_t>(trim_white_space(*facts.content_length));
    if (!length || *length == 0) return std::nullopt;
    return ResumableBody{0, *length - 1, *length, std::move(*validator), is_date};
  }
  if (facts.status == 206 && facts.content_range) {
    auto range = parse_content_range(*facts.content_range);
    if (!range) return std::nullopt;
    return ResumableBody{range->first, range->last, range->complete_length, std::move(*validator),
                         is_date};
  }
  return std::nullopt;
}

std::string remaining_range(const ResumableBody& body) {
  return "bytes=" + std::to_string(body.next) + "-" + std::to_string(body.last);
}

bool continues(const ResumableBody& body, const BodyFacts& answer) {
  if (answer.status != 206 || !answer.content_range || !without_coding(answer.content_encoding))
    return false;
  auto range = parse_content_range(*answer.content_range);
  if (!range || range->first != body.next || range->last != body.last ||
      range->complete_length != body.complete_length)
    return false;
  if (body.validator_is_date) {
    return !answer.etag && answer.last_modified &&
           trim_white_space(*answer.last_modified) == body.validator;
  }
  return answer.etag && trim_white_space(*answer.etag) == body.validator;
}

}  // namespace zuno
