/*
 * Checks the text helpers on raw bytes: trimming Unicode white space, replacing ill-formed UTF-8,
 * trimming blanks and tabs, and accepting header values. Most tests run a table of inputs and
 * expected results, with non-ASCII characters written as byte escapes so that the exact sequences
 * are visible.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace zuno {
namespace {

TEST(TrimWhiteSpace, CutsEveryUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // U+200B begins with the same two bytes as U+200A and U+2028, so the whole sequence has to be
  // compared before anything is cut.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc \n", "abc"},
      {"\t\n\v\f\rabc\r\n", "abc"},
      {"a b\tc", "a b\tc"},                                        // inside stays
      {"\xC2\x85token\xC2\xA0", "token"},                          // U+0085, U+00A0
      {"\xE1\x9A\x80t\xE2\x80\x80", "t"},                          // U+1680, U+2000
      {"\xE2\x80\x8At\xE2\x80\xA8\xE2\x80\xA9", "t"},              // U+200A, U+2028, U+2029
      {"\xE2\x80\xAFt\xE2\x81\x9F\xE3\x80\x80", "t"},              // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bt\xE2\x80\x8B", "\xE2\x80\x8Bt\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFt", "\xEF\xBB\xBFt"},                          // nor is the byte-order mark
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
      {" \xC2\xA0 ", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ToValidUtf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A truncated but well-started sequence such as E2 82 gets one replacement. In ED A0 80, A0
  // cannot follow ED, so ED stands alone and each leftover continuation byte is replaced too,
  // three in all.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", fffd},
      {"a\x80"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       fffd + "A"},
      {"\xF0\x9F\x98", fffd},                           // truncated 4-byte sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate: lead accepted only with 80..9F
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected);
    // Repair leaves valid text untouched and changes anything else, so validity can be read off
    // the table.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(TrimOws, CutsSpacesAndTabsAtBothEndsOnly) {
  struct Case {
    std::string_view text, trimmed;
  };
  // Line breaks, the vertical tab and U+00A0 stay here, although trim_white_space cuts them.
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a", "a"},
      {" \ta b\t ", "a b"},
      {"a\r\n", "a\r\n"},
      {"\x0b"
       "a",
       "\x0b"
       "a"},
      {"\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_ows(c.text), c.trimmed) << c.text;
}

TEST(IsHeaderValue, AllowsVisibleAsciiSpaceAndTabOnly) {
  EXPECT_TRUE(is_header_value("Bearer abc.DEF-123_~"));
  EXPECT_TRUE(is_header_value("a\tb c"));
  EXPECT_TRUE(is_header_value(""));
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end at
  // `a` and be acceptable.
  for (std::string bad : std::vector<std::string>{"a\r\nX: y", "a\n", std::string("a\0b", 3),
                                                  "del\x7f", "caf\xC3\xA9"}) {
    EXPECT_FALSE(is_header_value(bad)) << bad;
  }
}

}  // namespace
}  // namespace zuno
