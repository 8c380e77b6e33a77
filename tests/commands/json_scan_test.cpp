/*
 * Checks a JSON scanner that works on text: it validates, finds members, splits arrays, unescapes
 * strings and names unexpected values.
 */
#include "commands/json_scan.h"

#include <gtest/gtest.h>

namespace zuno::json {
namespace {

TEST(JsonValidate, AcceptsRfc8259ValuesAndRejectsTheRest) {
  const char* good[] = {
      "{}", " [ ] ", "0", "-0", "1.5e-3", "\"a\\u00e9\\n\"", "true", "null",
      "{\"a\":[1,{\"b\":null}],\"c\":\"}\"}", "\"\xC3\xA9\"", "[\"\\ud83d\\ude00\"]",
  };
  for (const char* text : good) EXPECT_TRUE(validate(text).ok()) << text;

  // Among these are a raw line break inside a string, the invalid UTF-8 byte FF and a second value
  // after the first.
  const char* bad[] = {
      "",          "{",           "[1,]",       "{\"a\":1,}", "01",         "1.",
      "+1",        "tru",         "\"a",        "'a'",        "{a:1}",      "[1] [2]",
      "\"\\x\"",   "\"\\u12\"",   "\"a\nb\"",   "NaN",        "\"\xFF\"",   "{\"a\" 1}",
  };
  for (const char* text : bad) EXPECT_FALSE(validate(text).ok()) << text;
}

TEST(JsonValidate, DeepNestingIsAnErrorNotACrash) {
  // 100000 levels, closed correctly, so only the depth can be the reason for the refusal.
  std::string deep(100000, '[');
  EXPECT_FALSE(validate(deep + std::string(100000, ']')).ok());
}

TEST(JsonFindMember, MatchesExactKeysAndTheLastDuplicateWins) {
  std::string text = R"({"Token":1, "token":"a", "x":{"token":"nested"}, "tok\u0065n":"b"})";
  ASSERT_TRUE(validate(text).ok());
  EXPECT_EQ(find_member(text, "token"), std::optional<std::string_view>("\"b\""));
  EXPECT_EQ(find_member(text, "Token"), std::optional<std::string_view>("1"));
  EXPECT_FALSE(find_member(text, "nested").has_value());
  // A text that is not an object has no members, even if the word occurs in it.
  EXPECT_FALSE(find_member("[\"token\"]", "token").has_value());
  EXPECT_FALSE(find_member("\"token\"", "token").has_value());
}

TEST(JsonElements, SplitsTopLevelOnly) {
  auto elements = array_elements(R"([ 1 , "a,]" , [2,3], {"k":[4]} ])");
  ASSERT_EQ(elements.size(), 4u);
  // The comma and bracket inside the string do not split it, and the spaces around the element are
  // gone.
  EXPECT_EQ(elements[1], "\"a,]\"");
  EXPECT_EQ(elements[2], "[2,3]");
  EXPECT_EQ(elements[3], "{\"k\":[4]}");
}

// A surrogate pair makes one character: D83D and DE00 give U+1F600, in UTF-8 F0 9F 98 80. Half a
// pair has no such form and is an error.
TEST(JsonDecodeString, UnescapesAndRejectsLoneSurrogates) {
  EXPECT_EQ(*decode_string(R"("a\"b\\c\/\n\u00e9\ud83d\ude00")"),
            "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(decode_string(R"("\ud83d")").ok());
  EXPECT_FALSE(decode_string(R"("\ude00")").ok());
}

// Scalars are named with their value, but sequences and maps by kind alone, which keeps error
// texts short.
TEST(JsonDescribeUnexpected, NamesKindAndValue) {
  EXPECT_EQ(describe_unexpected("5"), "integer `5`");
  EXPECT_EQ(describe_unexpected("-1.5"), "floating point `-1.5`");
  EXPECT_EQ(describe_unexpected("true"), "boolean `true`");
  EXPECT_EQ(describe_unexpected("null"), "null");
  EXPECT_EQ(describe_unexpected("\"a\\\"b\""), "string \"a\\\"b\"");
  EXPECT_EQ(describe_unexpected("[1]"), "sequence");
  EXPECT_EQ(describe_unexpected("{}"), "map");
}

}  // namespace
}  // namespace zuno::json
