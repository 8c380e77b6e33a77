#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace zuno::json {
namespace {

// Only validation (and navigation of what it accepted) makes a value the navigation can take.
static_assert(!std::is_constructible_v<ValidJson, std::string_view>);
static_assert(!std::is_constructible_v<ValidJson, const char*>);
static_assert(!std::is_default_constructible_v<ValidJson>);

ValidJson valid(std::string_view text) {
  auto value = validate(text);
  if (!value) throw std::invalid_argument("test input is not JSON: " + value.error());
  return *value;
}

std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  auto found = find_member(valid(object), key);
  if (!found) return std::nullopt;
  return found->text();
}

TEST(JsonValidate, AcceptsRfc8259ValuesAndRejectsTheRest) {
  const char* good[] = {
      "{}",
      " [ ] ",
      "0",
      "-0",
      "1.5e-3",
      "\"a\\u00e9\\n\"",
      "true",
      "null",
      "{\"a\":[1,{\"b\":null}],\"c\":\"}\"}",
      "\"\xC3\xA9\"",
      "[\"\\ud83d\\ude00\"]",
  };
  for (const char* text : good) EXPECT_TRUE(validate(text).ok()) << text;

  const char* bad[] = {
      "",        "{",         "[1,]",     "{\"a\":1,}", "01",       "1.",
      "+1",      "tru",       "\"a",      "'a'",        "{a:1}",    "[1] [2]",
      "\"\\x\"", "\"\\u12\"", "\"a\nb\"", "NaN",        "\"\xFF\"", "{\"a\" 1}",
  };
  for (const char* text : bad) EXPECT_FALSE(validate(text).ok()) << text;
}

TEST(JsonValidate, TheValueExcludesSurroundingWhiteSpaceAndKnowsItsKind) {
  struct Case {
    const char* text;
    const char* value;
    Kind kind;
  };
  const Case cases[] = {
      {" \t{\"a\" : 1 }\r\n", "{\"a\" : 1 }", Kind::object},
      {"\n[ ]", "[ ]", Kind::array},
      {" \"x\" ", "\"x\"", Kind::string},
      {"-1e400 ", "-1e400", Kind::number},
      {"\ttrue", "true", Kind::boolean},
      {"false", "false", Kind::boolean},
      {" null ", "null", Kind::null},
  };
  for (const Case& c : cases) {
    ValidJson value = valid(c.text);
    EXPECT_EQ(value.text(), c.value) << c.text;
    EXPECT_EQ(value.kind(), c.kind) << c.text;
  }
}

TEST(JsonValidate, NestingUpTo512IsAcceptedDeeperIsRefused) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(validate(nested(512, '[', ']')).ok());
  EXPECT_FALSE(validate(nested(513, '[', ']')).ok());
  std::string objects;
  for (int i = 0; i < 512; ++i) objects += "{\"a\":";
  EXPECT_TRUE(validate(objects + "0" + std::string(512, '}')).ok());
  EXPECT_FALSE(validate("{\"a\":" + objects + "0" + std::string(513, '}')).ok());
}

TEST(JsonValidate, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  EXPECT_FALSE(validate(deep + std::string(100000, ']')).ok());
}

TEST(JsonFindMember, MatchesExactKeysAndTheLastDuplicateWins) {
  std::string text = R"({"Token":1, "token":"a", "x":{"token":"nested"}, "tok\u0065n":"b"})";
  EXPECT_EQ(member_text(text, "token"), std::optional<std::string_view>("\"b\""));
  EXPECT_EQ(member_text(text, "Token"), std::optional<std::string_view>("1"));
  EXPECT_FALSE(member_text(text, "nested").has_value());
  EXPECT_FALSE(member_text("[\"token\"]", "token").has_value());
  EXPECT_FALSE(member_text("\"token\"", "token").has_value());
}

TEST(JsonElements, SplitsTopLevelOnly) {
  auto elements = array_elements(valid(R"([ 1 , "a,]" , [2,3], {"k":[4]} ])"));
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[1].text(), "\"a,]\"");
  EXPECT_EQ(elements[2].text(), "[2,3]");
  EXPECT_EQ(elements[3].text(), "{\"k\":[4]}");
  EXPECT_TRUE(array_elements(valid("{\"a\":[1]}")).empty());
  EXPECT_TRUE(object_members(valid("[{\"a\":1}]")).empty());
}

TEST(JsonDecodeString, UnescapesAndRejectsLoneSurrogates) {
  EXPECT_EQ(*decode_string(valid(R"("a\"b\\c\/\n\u00e9\ud83d\ude00")")),
            "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  for (const char* lone : {R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")"}) {
    EXPECT_FALSE(decode_string(valid(lone)).ok()) << lone;
  }
}

TEST(JsonDecodeString, RefusesValuesOfOtherKinds) {
  for (const char* text : {"1", "{}", "[\"a\"]", "null", "true"}) {
    EXPECT_FALSE(decode_string(valid(text)).ok()) << text;
  }
}

TEST(JsonCompact, DropsWhiteSpaceBetweenTokensAndKeepsEveryTokenAsWritten) {
  struct Case {
    const char* text;
    const char* compacted;
  };
  const Case cases[] = {
      {"12345678901234567890123", "12345678901234567890123"},
      {"-1.50E+400", "-1.50E+400"},
      {R"("\ud800")", R"("\ud800")"},
      {R"( { "a b" : [ 1 ,	"x\" y" ] , "\u0041" : { } } )",
       R"({"a b":[1,"x\" y"],"\u0041":{}})"},
      {"[ \"\\\\\" , \"\\\"\" ]", R"(["\\","\""])"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(valid(c.text)), c.compacted) << c.text;
}

TEST(JsonDescribeUnexpected, NamesKindAndValue) {
  EXPECT_EQ(describe_unexpected(valid("5")), "integer `5`");
  EXPECT_EQ(describe_unexpected(valid("-1.5")), "floating point `-1.5`");
  EXPECT_EQ(describe_unexpected(valid("true")), "boolean `true`");
  EXPECT_EQ(describe_unexpected(valid("null")), "null");
  EXPECT_EQ(describe_unexpected(valid("\"a\\\"b\"")), "string \"a\\\"b\"");
  EXPECT_EQ(describe_unexpected(valid("[1]")), "sequence");
  EXPECT_EQ(describe_unexpected(valid("{}")), "map");
}

TEST(DecodeByteArray, DecodesEveryByteValueWithAnyWhiteSpace) {
  std::string text = "[ ";
  for (int i = 0; i < 256; ++i) text += std::to_string(i) + (i % 3 ? " ,\n" : ",");
  text.resize(text.find_last_of(','));
  text += "\t]";
  auto valid = json::validate(text);
  ASSERT_TRUE(valid.ok());
  auto bytes = decode_byte_array(*valid);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  ASSERT_EQ(bytes->size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*bytes)[i], i);
  EXPECT_EQ(bytes->capacity(), 256u);
}

TEST(DecodeBase64, StandardAlphabetWithOrWithoutPadding) {
  EXPECT_EQ(*decode_base64(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(*decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(*decode_base64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(*decode_base64("TQ"), (std::vector<std::uint8_t>{'M'}));
  EXPECT_FALSE(decode_base64("T").ok());
  EXPECT_FALSE(decode_base64("TW-u").ok());
}

}  // namespace
}  // namespace zuno::json
