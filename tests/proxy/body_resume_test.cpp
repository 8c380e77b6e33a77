#include "proxy/body_resume.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

TEST(BodyResume, OnlyAnswersThatNameTheirBytesAndTheirFileCanBeContinued) {
  struct Case {
    const char* name;
    BodyFacts facts;
    std::optional<ResumableBody> expected;
  };
  const std::string_view strong = "\"abc\"";
  const std::string_view date = "Tue, 15 Dec 2026 10:00:00 GMT";
  const Case cases[] = {
      {"whole file", {200, "5000", {}, "bytes", strong, date}, ResumableBody{0, 4999, "\"abc\""}},
      {"whole file, date only",
       {200, "10", {}, "none, Bytes", {}, date},
       ResumableBody{0, 9, std::string(date)}},
      {"one range",
       {206, "100", "bytes 100-199/5000", {}, strong, {}},
       ResumableBody{100, 199, "\"abc\""}},
      {"one range, length unknown",
       {206, {}, "bytes 7-7/*", {}, strong, {}},
       ResumableBody{7, 7, "\"abc\""}},
      {"weak tag only", {200, "5000", {}, "bytes", "W/\"abc\"", {}}, std::nullopt},
      {"weak tag falls back to the date",
       {200, "5000", {}, "bytes", "W/\"abc\"", date},
       ResumableBody{0, 4999, std::string(date)}},
      {"no validator", {200, "5000", {}, "bytes", {}, {}}, std::nullopt},
      {"no byte ranges on offer", {200, "5000", {}, {}, strong, {}}, std::nullopt},
      {"ranges refused", {200, "5000", {}, "none", strong, {}}, std::nullopt},
      {"length unknown", {200, {}, {}, "bytes", strong, {}}, std::nullopt},
      {"empty file", {200, "0", {}, "bytes", strong, {}}, std::nullopt},
      {"length not a number", {200, "12a", {}, "bytes", strong, {}}, std::nullopt},
      {"several ranges", {206, {}, {}, {}, strong, {}}, std::nullopt},
      {"range backwards", {206, {}, "bytes 9-3/20", {}, strong, {}}, std::nullopt},
      {"range past the length", {206, {}, "bytes 0-20/20", {}, strong, {}}, std::nullopt},
      {"range in other units", {206, {}, "items 0-3/20", {}, strong, {}}, std::nullopt},
      {"an error status", {404, "10", {}, "bytes", strong, {}}, std::nullopt},
      {"not modified", {304, {}, {}, {}, strong, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto body = resumable_body(c.facts);
    ASSERT_EQ(body.has_value(), c.expected.has_value()) << c.name;
    if (!body) continue;
    EXPECT_EQ(body->next, c.expected->next) << c.name;
    EXPECT_EQ(body->last, c.expected->last) << c.name;
    EXPECT_EQ(body->validator, c.expected->validator) << c.name;
  }
}

TEST(BodyResume, TheRestIsAcceptedOnlyWhenItStartsAndEndsWhereTheBodyLeftOff) {
  const ResumableBody body{.next = 1000, .last = 4999, .validator = "\"abc\""};
  EXPECT_EQ(remaining_range(body), "bytes=1000-4999");
  struct Case {
    unsigned status;
    std::optional<std::string_view> content_range;
    bool continues;
  } cases[] = {
      {206, "bytes 1000-4999/5000", true},
      {206, "bytes 1000-4999/*", true},
      // The file changed (If-Range) or ranges are no longer served: the whole file again.
      {200, {}, false},
      {200, "bytes 1000-4999/5000", false},
      {206, "bytes 0-4999/5000", false},
      {206, "bytes 1000-3999/5000", false},
      {206, {}, false},
      {416, "bytes */5000", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(continues(body, c.status, c.content_range), c.continues)
        << c.status << " " << c.content_range.value_or("(none)");
  }
}

}  // namespace
}  // namespace zuno
