#include "proxy/body_resume.h"

#include <array>

#include "base/text.h"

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
  value = trim_ows(value);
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
    if (equals_ignoring_ascii_case(trim_ows(rest.substr(0, comma)), "bytes")) return true;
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
    std::string_view tag = trim_ows(*facts.etag);
    if (!is_strong_tag(tag)) return std::nullopt;
    is_date = false;
    return std::string(tag);
  }
  if (!facts.last_modified || !facts.date) return std::nullopt;
  std::string_view modified = trim_ows(*facts.last_modified);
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
  return !content_encoding || equals_ignoring_ascii_case(trim_ows(*content_encoding), "identity");
}

}  // namespace

// RFC 9110's three forms, and nothing looser: a validator's strength must not rest on a guess at
// what a malformed date meant.
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year is 19xx or 20xx, whichever
//                is not more than 50 years ahead; taken here as 1970-2069)
//   asctime      "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim_ows(text);
  constexpr std::array<std::string_view, 7> days = {"Mon", "Tue", "Wed", "Thu",
                                                    "Fri", "Sat", "Sun"};
  constexpr std::array<std::string_view, 7> long_days = {
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month_of = [&](std::string_view name) -> std::optional<int> {
    for (std::size_t i = 0; i < months.size(); ++i)
      if (months[i] == name) return static_cast<int>(i) + 1;
    return std::nullopt;
  };
  auto one_of = [](std::string_view name, const auto& names) {
    for (std::string_view known : names)
      if (known == name) return true;
    return false;
  };
  // "HH:MM:SS"
  auto time_of = [&](std::string_view field) -> std::optional<std::int64_t> {
    if (field.size() != 8 || field[2] != ':' || field[5] != ':') return std::nullopt;
    auto hours = parse_number<unsigned>(field.substr(0, 2)),
         minutes = parse_number<unsigned>(field.substr(3, 2)),
         seconds = parse_number<unsigned>(field.substr(6, 2));
    if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 60)
      return std::nullopt;
    return *hours * 3600 + *minutes * 60 + *seconds;
  };
  int day = 0, month = 0, year = 0;
  std::optional<std::int64_t> time;
  const auto comma = text.find(", ");
  if (comma == 3 && one_of(text.substr(0, 3), days) && text.size() == 29 &&
      text.substr(25) == " GMT" && text[7] == ' ' && text[11] == ' ' && text[16] == ' ') {
    auto d = parse_number<unsigned>(text.substr(5, 2));
    auto m = month_of(text.substr(8, 3));
    auto y = parse_number<unsigned>(text.substr(12, 4));
    if (!d || !m || !y) return std::nullopt;
    day = *d, month = *m, year = *y;
    time = time_of(text.substr(17, 8));
  } else if (comma != std::string_view::npos && one_of(text.substr(0, comma), long_days)) {
    const std::string_view rest = text.substr(comma + 2);
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
        rest.substr(18) != " GMT")
      return std::nullopt;
    auto d = parse_number<unsigned>(rest.substr(0, 2));
    auto m = month_of(rest.substr(3, 3));
    auto y = parse_number<unsigned>(rest.substr(7, 2));
    if (!d || !m || !y) return std::nullopt;
    day = *d, month = *m, year = *y < 70 ? 2000 + *y : 1900 + *y;
    time = time_of(rest.substr(10, 8));
  } else if (text.size() == 24 && one_of(text.substr(0, 3), days) && text[3] == ' ' &&
             text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
    auto d = parse_number<unsigned>(text[8] == ' ' ? text.substr(9, 1) : text.substr(8, 2));
    auto m = month_of(text.substr(4, 3));
    auto y = parse_number<unsigned>(text.substr(20, 4));
    if (!d || !m || !y) return std::nullopt;
    day = *d, month = *m, year = *y;
    time = time_of(text.substr(11, 8));
  } else {
    return std::nullopt;
  }
  constexpr std::array<int, 12> month_days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!time || day < 1 || day > month_days[static_cast<std::size_t>(month - 1)])
    return std::nullopt;
  // Days since 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's days_from_civil).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const std::int64_t days_since_epoch = std::int64_t{era} * 146097 + day_of_era - 719468;
  return days_since_epoch * 86400 + *time;
}

std::optional<ResumableBody> resumable_body(const BodyFacts& facts) {
  if (!without_coding(facts.content_encoding)) return std::nullopt;
  bool is_date = false;
  auto validator = strong_validator(facts, is_date);
  if (!validator) return std::nullopt;
  if (facts.status == 200) {
    if (!offers_byte_ranges(facts.accept_ranges) || !facts.content_length) return std::nullopt;
    auto length = parse_number<std::uint64_t>(trim_ows(*facts.content_length));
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
           trim_ows(*answer.last_modified) == body.validator;
  }
  return answer.etag && trim_ows(*answer.etag) == body.validator;
}

}  // namespace zuno
