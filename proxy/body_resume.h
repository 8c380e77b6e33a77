#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuno {

// The headers of a service response that tell whether its body can be picked up again later
// with a range request, and from where.
struct BodyFacts {
  unsigned status = 0;
  std::optional<std::string_view> content_length;
  std::optional<std::string_view> content_range;
  std::optional<std::string_view> accept_ranges;
  std::optional<std::string_view> etag;
  std::optional<std::string_view> last_modified;
};

// Where a relayed body stands in the file it comes from, and the validator that makes the
// service answer a later range only while the file is still the same one.
struct ResumableBody {
  std::uint64_t next = 0;  // the file offset of the next byte the element gets
  std::uint64_t last = 0;  // the file offset of the body's last byte
  std::string validator;   // a strong entity tag, or else the modification date
};

// A 200 with its length and byte ranges on offer, or a 206 of one range, either with a
// validator: those can be continued where they stopped. Anything else cannot.
std::optional<ResumableBody> resumable_body(const BodyFacts& facts);

// The Range value asking for the rest of `body`.
std::string remaining_range(const ResumableBody& body);

// Whether the answer to remaining_range carries exactly the rest of the same file: a 206 whose
// range starts and ends where the rest does. A 200 means that the file has changed (If-Range)
// or that ranges are no longer served.
bool continues(const ResumableBody& body, unsigned status,
               std::optional<std::string_view> content_range);

}  // namespace zuno
