/*
 * Checks by plain values, with no network, when an HTTP body that broke off may be continued. One
 * table turns the facts of a first answer into a resumable body through resumable_body, or into
 * nothing. A second sets such a body, part way through, against a later answer and asks continues
 * whether the two may be joined. The last test pins down parse_http_date, because a date can stand
 * in for a tag only when it is read exactly. The header values at the top are shared by the tests,
 * and their distances in time matter.
 */
#include "proxy/body_resume.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

// The quotes belong to the tag: the bare letters are refused as a validator, and W/ in front makes
// the tag weak.
constexpr std::string_view strong = "\"abc\"";
constexpr std::string_view modified = "Tue, 15 Dec 2026 10:00:00 GMT";
// Exactly 60 seconds after `modified`, the smallest gap in the table at which a date is accepted
// as a validator. It also serves as a Last-Modified that differs from the first one.
constexpr std::string_view a_minute_later = "Tue, 15 Dec 2026 10:01:00 GMT";
// 59 seconds after `modified`, one short of the accepted gap, so the two rows fix the limit
// between 59 and 60 seconds.
constexpr std::string_view same_second = "Tue, 15 Dec 2026 10:00:59 GMT";

TEST(BodyResume, OnlyAnswersThatNameTheirBytesAndAStrongValidatorCanBeContinued) {
  struct Case {
    const char* name;
    // Filled by position: status, Content-Length, Content-Range, Accept-Ranges, ETag,
    // Last-Modified, Date, Content-Encoding. A member added in the middle would shift the values
    // in the rows below.
    BodyFacts facts;
    std::optional<ResumableBody> expected;
  };
  // A 200 starts at byte 0 and ends at its length minus one, so 5000 gives 0 to 4999 and a length
  // of 0 has no last byte to name. A 206 takes its span from Content-Range and needs no
  // Accept-Ranges. "none, Bytes" passes, so that header is read as a list, whatever the case of
  // its letters. "bytes 0-20/20" fails because the last offset of 20 bytes is 19.
  const Case cases[] = {
      {"whole file", {200, "5000", {}, "bytes", strong}, ResumableBody{0, 4999, 5000, "\"abc\""}},
      {"tag wins over a date",
       {200, "5000", {}, "bytes", strong, modified, a_minute_later},
       ResumableBody{0, 4999, 5000, "\"abc\""}},
      {"whole file, date a minute before the answer",
       {200, "10", {}, "none, Bytes", {}, modified, a_minute_later},
       ResumableBody{0, 9, 10, std::string(modified), true}},
      {"date less than a minute before the answer",
       {200, "10", {}, "bytes", {}, modified, same_second},
       std::nullopt},
      {"date after the answer",
       {200, "10", {}, "bytes", {}, a_minute_later, modified},
       std::nullopt},
      {"date without the answer's Date", {200, "10", {}, "bytes", {}, modified}, std::nullopt},
      {"date that is no date",
       {200, "10", {}, "bytes", {}, "yesterday", a_minute_later},
       std::nullopt},
      {"one range",
       {206, "100", "bytes 100-199/5000", {}, strong},
       ResumableBody{100, 199, 5000, "\"abc\""}},
      {"one range, length unknown",
       {206, {}, "bytes 7-7/*", {}, strong},
       ResumableBody{7, 7, std::nullopt, "\"abc\""}},
      {"weak tag only", {200, "5000", {}, "bytes", "W/\"abc\""}, std::nullopt},
      // If-Range may carry a date only when there is no tag at all.
      {"weak tag beside a strong date",
       {200, "5000", {}, "bytes", "W/\"abc\"", modified, a_minute_later},
       std::nullopt},
      {"tag without quotes", {200, "5000", {}, "bytes", "abc"}, std::nullopt},
      {"no validator", {200, "5000", {}, "bytes"}, std::nullopt},
      {"coded body", {200, "5000", {}, "bytes", strong, {}, {}, "gzip"}, std::nullopt},
      {"identity coding",
       {200, "5000", {}, "bytes", strong, {}, {}, "identity"},
       ResumableBody{0, 4999, 5000, "\"abc\""}},
      {"no byte ranges on offer", {200, "5000", {}, {}, strong}, std::nullopt},
      {"ranges refused", {200, "5000", {}, "none", strong}, std::nullopt},
      {"length unknown", {200, {}, {}, "bytes", strong}, std::nullopt},
      {"empty file", {200, "0", {}, "bytes", strong}, std::nullopt},
      {"length not a number", {200, "12a", {}, "bytes", strong}, std::nullopt},
      {"length past 64 bits", {200, "99999999999999999999", {}, "bytes", strong}, std::nullopt},
      {"several ranges", {206, {}, {}, {}, strong}, std::nullopt},
      {"range backwards", {206, {}, "bytes 9-3/20", {}, strong}, std::nullopt},
      {"range past the length", {206, {}, "bytes 0-20/20", {}, strong}, std::nullopt},
      {"range in other units", {206, {}, "items 0-3/20", {}, strong}, std::nullopt},
      {"an error status", {404, "10", {}, "bytes", strong}, std::nullopt},
      {"not modified", {304, {}, {}, {}, strong}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto body = resumable_body(c.facts);
    // Must stop the test on a mismatch: the comparisons below dereference both optionals.
    ASSERT_EQ(body.has_value(), c.expected.has_value()) << c.name;
    if (!body) continue;
    EXPECT_EQ(body->next, c.expected->next) << c.name;
    EXPECT_EQ(body->last, c.expected->last) << c.name;
    EXPECT_EQ(body->complete_length, c.expected->complete_length) << c.name;
    EXPECT_EQ(body->validator, c.expected->validator) << c.name;
    EXPECT_EQ(body->validator_is_date, c.expected->validator_is_date) << c.name;
  }
}

// Two answers are joined only when the second is exactly the rest of the same representation.
TEST(BodyResume, TheRestIsAcceptedOnlyWhenItIsTheSameRepresentationFromWhereTheBodyLeftOff) {
  // A body of which bytes 0 to 999 have been passed on: `next` is the first one still missing and
  // `last` is inclusive, so 4000 remain.
  const ResumableBody tagged{
      .next = 1000, .last = 4999, .complete_length = 5000, .validator = "\"abc\""};
  // The same span held by a date: the answer must repeat it as Last-Modified, and one that brings
  // a tag as well is refused.
  const ResumableBody dated{.next = 1000,
                            .last = 4999,
                            .complete_length = 5000,
                            .validator = std::string(modified),
                            .validator_is_date = true};
  const ResumableBody length_unknown{.next = 1000, .last = 4999, .validator = "\"abc\""};
  // Both ends are inclusive, so this asks for 4999 - 1000 + 1 = 4000 bytes.
  EXPECT_EQ(remaining_range(tagged), "bytes=1000-4999");
  const std::string_view rest = "bytes 1000-4999/5000";
  struct Case {
    const char* name;
    const ResumableBody* body;
    BodyFacts answer;
    bool continues;
  } cases[] = {
      {"the rest, same tag", &tagged, {206, "4000", rest, {}, strong}, true},
      {"the rest, same date", &dated, {206, "4000", rest, {}, {}, modified}, true},
      {"length unknown both times",
       &length_unknown,
       {206, {}, "bytes 1000-4999/*", {}, strong},
       true},
      // The file changed (If-Range) or ranges are no longer served: the whole file again.
      {"200", &tagged, {200, "5000", {}, "bytes", strong}, false},
      {"200 naming the rest", &tagged, {200, {}, rest, {}, strong}, false},
      {"another range", &tagged, {206, {}, "bytes 0-4999/5000", {}, strong}, false},
      {"short of the end", &tagged, {206, {}, "bytes 1000-3999/5000", {}, strong}, false},
      {"no range named", &tagged, {206, {}, {}, {}, strong}, false},
      // A server or cache that ignores If-Range serves what it has now.
      {"another strong tag", &tagged, {206, {}, rest, {}, "\"xyz\""}, false},
      {"a weak tag", &tagged, {206, {}, rest, {}, "W/\"abc\""}, false},
      {"no tag", &tagged, {206, {}, rest}, false},
      {"the same tag after optional white space", &tagged, {206, {}, rest, {}, " \"abc\"\t"}, true},
      // Only space and tab are white space around a header value.
      {"the same tag after a form feed", &tagged, {206, {}, rest, {}, "\f\"abc\""}, false},
      {"another complete length", &tagged, {206, {}, "bytes 1000-4999/6000", {}, strong}, false},
      {"complete length no longer known",
       &tagged,
       {206, {}, "bytes 1000-4999/*", {}, strong},
       false},
      {"another date", &dated, {206, {}, rest, {}, {}, a_minute_later}, false},
      {"a tag where there was a date", &dated, {206, {}, rest, {}, strong, modified}, false},
      {"coded", &tagged, {206, {}, rest, {}, strong, {}, {}, "gzip"}, false},
      {"unauthorised", &tagged, {401, {}, {}, {}, strong}, false},
      {"range not satisfiable", &tagged, {416, {}, "bytes */5000", {}, strong}, false},
  };
  // A mismatch here doesn't end the loop, so one run reports every failing row.
  for (const Case& c : cases) EXPECT_EQ(continues(*c.body, c.answer), c.continues) << c.name;
}

TEST(BodyResume, ReadsTheThreeFormsOfAnHttpDate) {
  const std::int64_t expected = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // The two-digit year 94 means 1994. The third form pads a one-digit day to two columns, hence
  // the double space; with a single space it is refused below.
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT  "}) {
    // An empty optional equals no number, so a failed parse shows up here as a plain mismatch.
    EXPECT_EQ(parse_http_date(text), expected) << text;
  }
  EXPECT_EQ(parse_http_date(a_minute_later), *parse_http_date(modified) + 60);
  // Zero is a valid time, distinct from failure: callers have to test whether there is a value,
  // not whether it is nonzero.
  EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  // The last second of a leap day: one more gives 1709251200, which is 19783 whole days of 86400
  // seconds and the start of 1 March.
  EXPECT_EQ(parse_http_date("Thu, 29 Feb 2024 23:59:59 GMT"), 1709251199);
  // Nothing looser than the three forms: a guess could make a date a strong validator.
  for (std::string_view text :
       {"", "soon", "Sun, 06 Foo 1994 08:49:37 GMT", "Tue, 15 Dec 2026 11:0",
        "Sun, 06 nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
        "Sun, 32 Dec 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x",
        "Sunday, 06-Nov-1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994",
        "Sun, 06 Nov 1994 08:49:37\fGMT",
        // Digits only: a sign is no digit, though a number parser may take it.
        "Sunday, 06-Nov--1 08:49:37 GMT", "Sun, +6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 -8:49:37 GMT"}) {
    EXPECT_FALSE(parse_http_date(text)) << text;
  }
}

}  // namespace
}  // namespace zuno
