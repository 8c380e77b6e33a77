#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuno {

// The headers of a service response that tell whether its body can be picked up again later
// with a range request, from where, and whether a later answer is more of the same bytes.
struct BodyFacts {
  unsigned status = 0;
  std::optional<std::string_view> content_length = std::nullopt;
  std::optional<std::string_view> content_range = std::nullopt;
  std::optional<std::string_view> accept_ranges = std::nullopt;
  std::optional<std::string_view> etag = std::nullopt;
  std::optional<std::string_view> last_modified = std::nullopt;
  std::optional<std::string_view> date = std::nullopt;
  std::optional<std::string_view> content_encoding = std::nullopt;
};

// Where a relayed body stands in the representation it comes from, and the strong validator
// that makes the service answer a later range only while the representation is still the same
// one.
struct ResumableBody {
  std::uint64_t next = 0;  // the offset of the next byte the element gets
  std::uint64_t last = 0;  // the offset of the body's last byte
  // The representation's length, when the answer named it.
  std::optional<std::uint64_t> complete_length = std::nullopt;
  // The If-Range value: a strong entity tag, or a modification date that is strong.
  std::string validator;
  bool validator_is_date = false;
};

// A 200 with its length and byte ranges on offer, or a 206 of one range, either with a strong
// validator and no content coding: those can be continued where they stopped. Anything else
// cannot.
std::optional<ResumableBody> resumable_body(const BodyFacts& facts);

// The Range value asking for the rest of `body`.
std::string remaining_range(const ResumableBody& body);

// Whether `answer`, the service's answer to remaining_range with If-Range, carries exactly the
// rest of the same representation: a 206 of exactly the rest, of a representation of the same
// length, with the same strong validator and no content coding. Parts of two answers may be
// joined only then; a server or intermediary that ignores If-Range answers 206 of whatever it
// has now.
bool continues(const ResumableBody& body, const BodyFacts& answer);

// An HTTP date (the preferred form or either obsolete one) in seconds since the epoch.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace zuno
