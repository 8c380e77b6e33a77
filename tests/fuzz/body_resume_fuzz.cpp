// Feeds arbitrary header values to the checks that decide whether a broken-off body can be
// continued and whether an answer is its rest: the first answer's facts, then a second answer's.
// Whatever the service sends, a body taken as resumable names a range of its representation and
// a validator that If-Range may carry, an answer taken as the rest names exactly that rest under
// that validator, and the exact rest is always taken.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "proxy/body_resume.h"

namespace {

using zuno::BodyFacts;
using zuno::ResumableBody;

void check(bool condition) {
  if (!condition) std::abort();
}

// Seventeen newline-separated fields: each answer's status (its first bytes' value), then its
// seven header values; "-" stands for an absent header.
BodyFacts facts_from(const std::vector<std::string_view>& fields, std::size_t at) {
  auto header = [&](std::size_t i) -> std::optional<std::string_view> {
    if (at + i >= fields.size() || fields[at + i] == "-") return std::nullopt;
    return fields[at + i];
  };
  unsigned status = 0;
  if (at < fields.size()) {
    for (char c : fields[at].substr(0, 2)) status = status * 256 + static_cast<unsigned char>(c);
    // Mostly the statuses that matter.
    if (status % 3 == 0)
      status = 200;
    else if (status % 3 == 1)
      status = 206;
    else
      status %= 600;
  }
  return BodyFacts{status,    header(1), header(2), header(3),
                   header(4), header(5), header(6), header(7)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\n', start);
    fields.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const BodyFacts first = facts_from(fields, 0);
  const BodyFacts second = facts_from(fields, 8);
  if (first.date) (void)zuno::parse_http_date(*first.date);

  const std::optional<ResumableBody> body = zuno::resumable_body(first);
  if (!body) return 0;
  check(first.status == 200 || first.status == 206);
  check(body->next <= body->last);
  if (body->complete_length) check(body->last < *body->complete_length);
  // If-Range carries a strong tag, or a date only where the answer had no tag at all.
  check(!body->validator.empty());
  if (body->validator_is_date) {
    check(!first.etag && first.last_modified && first.date);
  } else {
    check(body->validator.size() >= 2 && body->validator.front() == '"' &&
          body->validator.back() == '"');
  }
  check(zuno::remaining_range(*body) ==
        "bytes=" + std::to_string(body->next) + "-" + std::to_string(body->last));

  if (zuno::continues(*body, second)) {
    check(second.status == 206 && second.content_range);
    const std::string_view validator = body->validator_is_date
                                           ? zuno::trim_ows(second.last_modified.value_or(""))
                                           : zuno::trim_ows(second.etag.value_or(""));
    check(validator == body->validator);
  }

  // The exact rest under the same validator is always taken.
  const std::string range = "bytes " + std::to_string(body->next) + "-" +
                            std::to_string(body->last) + "/" +
                            (body->complete_length ? std::to_string(*body->complete_length) : "*");
  BodyFacts exact{.status = 206, .content_range = range};
  if (body->validator_is_date) {
    exact.last_modified = body->validator;
  } else {
    exact.etag = body->validator;
  }
  check(zuno::continues(*body, exact));
  return 0;
}
