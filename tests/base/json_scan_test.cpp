/*
 * Checks JSON validation and the helpers built on it: member lookup, element splitting, string and
 * byte array decoding, compaction and error wording, plus base64 decoding. Text first passes
 * through validate, and the ValidJson it yields is what the navigation and decoding calls take, so
 * tests go through a throwing helper to reach them. The byte array tests also compare the vector
 * kernels with a slow reference, repeating the work for each kernel width. That width is a setting
 * outside the tests' own objects, so it must be chosen before the calls it is meant to cover and
 * put back afterwards.
 */
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "support/json_reference.h"

namespace zuno::json {
namespace {

// Only validation (and navigation of what it accepted) makes a value the navigation can take.
static_assert(!std::is_constructible_v<ValidJson, std::string_view>);
static_assert(!std::is_constructible_v<ValidJson, const char*>);
static_assert(!std::is_default_constructible_v<ValidJson>);

// Throws on bad input because a typing mistake in a test should stop that test with the
// validator's message, not look like a failure of the call being tested. The result's text points
// into the characters passed in, so those must outlive it.
ValidJson valid(std::string_view text) {
  auto value = validate(text);
  if (!value) throw std::invalid_argument("test input is not JSON: " + value.error());
  return *value;
}

// Returns the member's raw text, so a string comes back with its quotes and a number as written.
// The view outlives the temporary ValidJson because it points into the characters of `object`.
// Nullopt covers both a missing key and a value that is not an object.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  auto found = find_member(valid(object), key);
  if (!found) return std::nullopt;
  return found->text();
}

TEST(JsonValidate, AcceptsRfc8259ValuesAndRejectsTheRest) {
  // The closing brace inside a string must not end the object, and both a raw two-byte UTF-8
  // character and an escaped surrogate pair count as valid string content.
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

  // Some entries are nearly right: `[1] [2]` is a complete value followed by a second one,
  // `"a\nb"` holds a real line break rather than an escape, and the byte FF cannot occur in UTF-8.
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
  // Only the outer white space goes: the object keeps the blanks around its colon and the array
  // keeps the one between its brackets. `-1e400` is too large for a double yet is still a number,
  // because validation looks at the spelling and not the magnitude.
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
  // The brackets balance at any depth, so depth is the one thing that can get such a text refused.
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(validate(nested(512, '[', ']')).ok());
  EXPECT_FALSE(validate(nested(513, '[', ']')).ok());
  // Objects need a scalar at the centre, since `{"a":}` is not JSON. The prefix is reused below
  // with one more level in front and 513 closing braces, which keeps the text balanced at depth
  // 513.
  std::string objects;
  for (int i = 0; i < 512; ++i) objects += "{\"a\":";
  EXPECT_TRUE(validate(objects + "0" + std::string(512, '}')).ok());
  EXPECT_FALSE(validate("{\"a\":" + objects + "0" + std::string(513, '}')).ok());
}

TEST(JsonValidate, DeepNestingIsAnErrorNotACrash) {
  // With 100000 levels, a validator that recursed once per bracket without a limit could run out
  // of stack and take the whole test process down.
  std::string deep(100000, '[');
  EXPECT_FALSE(validate(deep + std::string(100000, ']')).ok());
}

TEST(JsonFindMember, MatchesExactKeysAndTheLastDuplicateWins) {
  // U+0065 is `e`, so the last key spells `token` once unescaped and its value "b" replaces the
  // earlier "a". Keys are therefore compared decoded, with case kept, and the `token` inside `x`
  // belongs to another object.
  std::string text = R"({"Token":1, "token":"a", "x":{"token":"nested"}, "tok\u0065n":"b"})";
  EXPECT_EQ(member_text(text, "token"), std::optional<std::string_view>("\"b\""));
  EXPECT_EQ(member_text(text, "Token"), std::optional<std::string_view>("1"));
  EXPECT_FALSE(member_text(text, "nested").has_value());
  // An array or a string has no members, even when its text contains the key.
  EXPECT_FALSE(member_text("[\"token\"]", "token").has_value());
  EXPECT_FALSE(member_text("\"token\"", "token").has_value());
}

TEST(JsonElements, SplitsTopLevelOnly) {
  // Commas inside the string, the inner array and the inner object do not split, so four elements
  // remain, each without the blanks around it.
  auto elements = array_elements(valid(R"([ 1 , "a,]" , [2,3], {"k":[4]} ])"));
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[1].text(), "\"a,]\"");
  EXPECT_EQ(elements[2].text(), "[2,3]");
  EXPECT_EQ(elements[3].text(), "{\"k\":[4]}");
  // Asking an object for elements, or an array for members, gives an empty list and not an error.
  EXPECT_TRUE(array_elements(valid("{\"a\":[1]}")).empty());
  EXPECT_TRUE(object_members(valid("[{\"a\":1}]")).empty());
}

TEST(JsonDecodeString, UnescapesAndRejectsLoneSurrogates) {
  EXPECT_EQ(*decode_string(valid(R"("a\"b\\c\/\n\u00e9\ud83d\ude00")")),
            "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  // The four cases are a high surrogate at the end, a low one with nothing before it, a high one
  // before a plain character and a high one before an escape that is not a low surrogate. They all
  // pass validation, or valid() would throw, so the refusal comes from decoding.
  for (const char* lone : {R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")"}) {
    EXPECT_FALSE(decode_string(valid(lone)).ok()) << lone;
  }
}

TEST(JsonDecodeString, RefusesValuesOfOtherKinds) {
  // An array holding one string is refused like the rest; it is not unwrapped.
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
  // Integer or floating point is decided by the spelling. Scalars other than null show their
  // value, while arrays and objects are named by kind alone.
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
  // Separators vary with the index: a bare comma after multiples of three, otherwise a blank, a
  // comma and a line break.
  for (int i = 0; i < 256; ++i) text += std::to_string(i) + (i % 3 ? " ,\n" : ",");
  // Cuts the comma written after 255, since JSON allows no trailing comma.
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

// The fast paths read 16 bytes at a time, or 32 and 64 with AVX2 and AVX-512; every case below is
// placed at each offset from a block start and checked against the element-at-a-time validator and
// decoder kept in support/json_reference.h: the same texts accepted, the same bytes, the same error
// texts.
::testing::AssertionResult same_as_reference(std::string_view text) {
  auto fast = validate(text);
  auto slow = zuno::testing::reference::validate(text);
  if (fast.ok() != slow.ok()) {
    return ::testing::AssertionFailure()
           << "validation: fast " << (fast ? "accepts" : fast.error()) << ", reference "
           << (slow ? "accepts" : slow.error()) << " for " << text;
  }
  // The verdicts agree from here on, so testing `fast` alone tells whether both accepted or both
  // refused.
  if (!fast) {
    if (fast.error() == slow.error()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "validation error: fast " << fast.error()
                                         << ", reference " << slow.error() << " for " << text;
  }
  // Comparing addresses as well as lengths catches a slice that starts in the wrong place but
  // happens to have the right size.
  if (fast->text().data() != slow->data() || fast->text().size() != slow->size()) {
    return ::testing::AssertionFailure()
           << "extent: fast " << fast->text() << ", reference " << *slow;
  }
  auto bytes = decode_byte_array(*fast);
  auto expected = zuno::testing::reference::decode_byte_array(*fast);
  // The order of the clauses matters: once the verdicts are known to match, `bytes` being ok means
  // `expected` can be dereferenced too, and a failure means both have an error to read.
  if (bytes.ok() != expected.ok() || (bytes && *bytes != *expected) ||
      (!bytes && bytes.error() != expected.error())) {
    return ::testing::AssertionFailure()
           << "decoding: fast "
           << (bytes ? std::to_string(bytes->size()) + " bytes" : bytes.error()) << ", reference "
           << (expected ? std::to_string(expected->size()) + " bytes" : expected.error()) << " for "
           << text;
  }
  return ::testing::AssertionSuccess();
}

// Runs a test's body with each vector width the processor has (AVX-512, AVX2 and the 16-byte
// SSE2 baseline), leaving the widest in use afterwards.
class EachVectorWidth {
 public:
  // A fatal assertion leaves the test early, so the width is restored in the destructor. Asking
  // for 512 on a processor without it settles on a narrower width.
  ~EachVectorWidth() { use_vector_bits(512); }
  // The widths to try; one the processor lacks would only repeat a narrower one.
  std::vector<int> widths() const {
    // Probing switches the kernels as it goes and ends on the 128-bit request, so callers must
    // call use() before testing. With AVX2 but no AVX-512, the request for 512 does not return 512
    // and is skipped, which leaves 256 and 128.
    std::vector<int> widths;
    for (int bits : {512, 256, 128}) {
      if (use_vector_bits(bits) == bits) widths.push_back(bits);
    }
    return widths;
  }
  void use(int bits) { use_vector_bits(bits); }
};

// Plain elements of one to three digits filling exactly `length` bytes (any length but 1), so
// that what follows them starts at every offset from a block start.
struct Lead {
  // Ends with a comma unless empty, so another element can follow directly.
  std::string text;
  // Equals the size of `bytes`, and is also the index of whatever element comes after the lead.
  int count = 0;
  std::vector<std::uint8_t> bytes;
};

// Uses four-byte pieces until a shorter one is needed to land exactly on the length. From 9, a
// four-byte piece leaves 5, `7,` leaves 3 and `42,` leaves 0. Length 1 would take a four-byte
// piece and overshoot, so callers must avoid it; length 0 gives an empty lead.
Lead lead_of_length(int length) {
  static const char* const cycle[] = {"255,", "100,", "199,", "250,"};
  Lead lead;
  for (int left = length; left > 0;) {
    const char* piece = (left == 2 || left == 5)   ? "7,"
                        : (left == 3 || left == 6) ? "42,"
                                                   : cycle[lead.count % 4];
    lead.text += piece;
    left -= static_cast<int>(std::string_view(piece).size());
    // std::stoi stops at the comma, so `255,` reads as 255.
    lead.bytes.push_back(static_cast<std::uint8_t>(std::stoi(piece)));
    ++lead.count;
  }
  return lead;
}

TEST(DecodeByteArray, EachElementFormAgreesWithTheReferenceAtEveryBlockOffset) {
  struct Case {
    std::string element;
    // What the array decodes to with the element after the lead: the byte, or the start of the
    // error (completed with " at index {lead.count}"); neither for text that is not JSON.
    std::optional<int> byte;
    std::string error;
  };
  const std::string spaces(70, ' ');
  const std::string nines(70, '9');
  // The spelling decides here too: `-0` is an integer and decodes to 0, while `0.0` and `1e2` are
  // refused as floating point although their values are whole numbers in range.
  const Case cases[] = {
      {"0", 0, ""},
      {"9", 9, ""},
      {"10", 10, ""},
      {"99", 99, ""},
      {"100", 100, ""},
      {"255", 255, ""},
      {"-0", 0, ""},
      {" 8 ", 8, ""},
      {"\n\t6\r", 6, ""},
      {spaces + "8" + spaces, 8, ""},  // white space longer than any block
      {"256", {}, "invalid value: integer `256`, expected u8"},
      {"999", {}, "invalid value: integer `999`, expected u8"},
      {"1000", {}, "invalid value: integer `1000`, expected u8"},
      {"99999999999999999999", {}, "invalid value: integer `99999999999999999999`, expected u8"},
      // A number longer than any block.
      {nines, {}, "invalid value: integer `" + nines + "`, expected u8"},
      {"-1", {}, "invalid value: integer `-1`, expected u8"},
      {"1.5", {}, "invalid type: floating point `1.5`, expected u8"},
      {"0.0", {}, "invalid type: floating point `0.0`, expected u8"},
      {"1e2", {}, "invalid type: floating point `1e2`, expected u8"},
      {"2E-1", {}, "invalid type: floating point `2E-1`, expected u8"},
      {"\"9\"", {}, "invalid type: string \"9\", expected u8"},
      {"\"1,2,3,4,5,6,7,8,9\"", {}, "invalid type: string \"1,2,3,4,5,6,7,8,9\", expected u8"},
      {"[9]", {}, "invalid type: sequence, expected u8"},
      {"[1,2,3,4,5,6,7,8,9]", {}, "invalid type: sequence, expected u8"},
      {"{}", {}, "invalid type: map, expected u8"},
      {"null", {}, "invalid type: null, expected u8"},
      {"true", {}, "invalid type: boolean `true`, expected u8"},
      // Not JSON: the validator's error, compared with the reference's below.
      {"00", {}, ""},
      {"01", {}, ""},
      {"0123", {}, ""},
      {",", {}, ""},  // an empty element, or a trailing comma
      {"1 2", {}, ""},
      {"-", {}, ""},
      {"--1", {}, ""},
      {"+1", {}, ""},
      {"1.", {}, ""},
      {".5", {}, ""},
      {"1e", {}, ""},
      {"0x1", {}, ""},
      {"1;2", {}, ""},
      {"\xD9\xA1", {}, ""},  // ARABIC-INDIC DIGIT ONE
  };
  // Long enough for the widest kernels to read a block or two after the element, and for the
  // 32-byte decoder, which writes eight bytes per quarter block, to have the room it needs.
  const std::string digits_of_pi = "3,14,159,26,53,58,97,93,23,84,62,64,33,83,27";
  // Fifteen elements three times over make 45 elements in 134 bytes, more than two 64-byte blocks.
  // The size check and the final 27 below depend on this content.
  const std::string tail = digits_of_pi + "," + digits_of_pi + "," + digits_of_pi;
  EachVectorWidth kernels;
  for (int bits : kernels.widths()) {
    kernels.use(bits);
    for (const Case& c : cases) {
      const std::string& error = c.error;
      // Covers each offset in a 64-byte block at least twice. Skipping length 1 loses no offset,
      // because 65 and 129 fall on the same one.
      for (int length = 0; length <= 140; ++length) {
        if (length == 1) continue;
        const Lead lead = lead_of_length(length);
        // When `last` is set, the closing bracket follows the element at once, so the kernels meet
        // it near the end of the text with no tail to read.
        for (bool last : {false, true}) {
          std::string text = "[" + lead.text + c.element + (last ? "" : "," + tail) + "]";
          SCOPED_TRACE(std::to_string(bits) + "-bit kernels: " + text);
          ASSERT_TRUE(same_as_reference(text));
          auto valid = validate(text);
          if (!c.byte && error.empty()) {
            EXPECT_FALSE(valid.ok());
            continue;
          }
          ASSERT_TRUE(valid.ok()) << valid.error();
          auto bytes = decode_byte_array(*valid);
          if (!error.empty()) {
            ASSERT_FALSE(bytes.ok());
            // The lead occupies indexes 0 to lead.count - 1, which makes lead.count the index the
            // error must name.
            EXPECT_EQ(bytes.error(), error + " at index " + std::to_string(lead.count));
            continue;
          }
          ASSERT_TRUE(bytes.ok()) << bytes.error();
          // One more than the lead for the tested element, and 45 more when the tail is present.
          // This has to hold before the indexing and the comparison below read from the vector.
          ASSERT_EQ(bytes->size(), static_cast<std::size_t>(lead.count + 1 + (last ? 0 : 45)));
          EXPECT_EQ((*bytes)[lead.count], *c.byte);
          EXPECT_TRUE(std::equal(lead.bytes.begin(), lead.bytes.end(), bytes->begin()));
          if (!last) {
            EXPECT_EQ(bytes->back(), 27);
          }
        }
      }
    }
  }
}

TEST(DecodeByteArray, TruncatedAndMutatedArraysAgreeWithTheReference) {
  EachVectorWidth kernels;
  for (int bits : kernels.widths()) {
    kernels.use(bits);
    SCOPED_TRACE(std::to_string(bits) + "-bit kernels");
    // Seeded inside the loop, so every width sees the same sequence of texts and a failure can be
    // repeated.
    std::mt19937 random(2024);
    const std::string pieces[] = {"0",  "1",   "5",   "12",    "99",    "100", "255", "256", "-0",
                                  "-3", "1.5", "7e1", "\"s\"", "[1,2]", "{}",  " ",   "\n",  "007"};
    const char mutations[] = {',', ' ', '0', '5', '9', '-', '.', 'e', '"', '[', ']', '\\', 'x'};
    for (int round = 0; round < 400; ++round) {
      // Mostly plain bytes, sometimes anything from `pieces`, with or without white space.
      std::string text = "[";
      // Up to some 300 bytes: several of the widest blocks.
      int count = static_cast<int>(random() % 80);
      for (int i = 0; i < count; ++i) {
        if (i) text += random() % 10 == 0 ? ", " : ",";
        // About one element in eight comes from `pieces`. `007` makes the text invalid and a lone
        // blank between commas leaves an empty element, so refusals are compared as well as
        // successes.
        text += random() % 8 == 0 ? pieces[random() % std::size(pieces)]
                                  : std::to_string(random() % 256);
      }
      text += "]";
      ASSERT_TRUE(same_as_reference(text));
      // A shortened text has lost its closing bracket and must be refused, which makes this a
      // comparison of error texts at each possible end, the empty text included.
      for (std::size_t cut = 0; cut < text.size(); ++cut) {
        // The view shares the full text's buffer, so the bytes after the cut are more array
        // content. A kernel that took them as input would disagree with the reference.
        ASSERT_TRUE(same_as_reference(std::string_view(text).substr(0, cut)));
      }
      for (int i = 0; i < 20; ++i) {
        // Each round starts again from the unchanged text, so changes do not pile up. The text
        // holds at least `[]`, so the remainder below is well defined.
        std::string mutated = text;
        std::size_t at = random() % mutated.size();
        char c = mutations[random() % std::size(mutations)];
        switch (random() % 3) {
          case 0:
            mutated[at] = c;
            break;
          case 1:
            mutated.insert(at, 1, c);
            break;
          default:
            mutated.erase(at, 1);
        }
        ASSERT_TRUE(same_as_reference(mutated));
      }
    }
  }
}

TEST(DecodeByteArray, LongArraysDecodeToTheNumbersWrittenIntoAnExactBuffer) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> random_bytes(100000);
  // The cast keeps the low eight bits, which spreads the values over the full range of a byte.
  for (auto& byte : random_bytes) byte = static_cast<std::uint8_t>(random());
  // One digit each: a comma at every other byte, the most the vector comma count's byte lanes
  // have to hold.
  const std::vector<std::uint8_t> sevens(100000, 7);
  const std::vector<std::uint8_t>* const inputs[] = {&random_bytes, &sevens};
  EachVectorWidth kernels;
  for (int bits : kernels.widths()) {
    kernels.use(bits);
    for (const std::vector<std::uint8_t>* written : inputs) {
      for (const char* separator : {",", ", ", ",\n  "}) {
        std::string text = "[";
        for (std::size_t i = 0; i < written->size(); ++i) {
          if (i) text += separator;
          text += std::to_string((*written)[i]);
        }
        text += "]";
        auto bytes = decode_byte_array(valid(text));
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        EXPECT_EQ(*bytes, *written) << bits << "-bit kernels, separator '" << separator << "'";
        // The capacity must match the count exactly. A buffer doubled from one element would end
        // at 131072 for these 100000 bytes.
        EXPECT_EQ(bytes->capacity(), written->size());
      }
    }
  }
  // Nothing but white space between the brackets means no elements, not one empty element.
  EXPECT_EQ(*decode_byte_array(valid("[]")), std::vector<std::uint8_t>{});
  EXPECT_EQ(*decode_byte_array(valid(" [ \n ] ")), std::vector<std::uint8_t>{});
}

TEST(JsonFindMembers, ReadsEveryKeyInOnePassAsFindMemberWould) {
  std::string text =
      R"({"url":"u","bytes":[1,2],"tok\u0065n":null,"url":"v","x":{"token":"nested"}})";
  const std::string_view keys[] = {"url", "token", "bytes", "missing", "nested"};
  // The optionals are needed because ValidJson has no default constructor. Slot i answers keys[i],
  // so the two arrays must have the same length.
  std::optional<ValidJson> found[std::size(keys)];
  found[3] = valid("1");  // a stale value is emptied
  find_members(valid(text), keys, found);
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto one = find_member(valid(text), keys[i]);
    ASSERT_EQ(found[i].has_value(), one.has_value()) << keys[i];
    if (one) {
      EXPECT_EQ(found[i]->text(), one->text()) << keys[i];
    }
  }
  // Fixed values back up the comparison, which would also pass if both functions were wrong in the
  // same way. The later `url` wins, and a member whose value is null counts as found, unlike a
  // missing one.
  EXPECT_EQ(found[0]->text(), "\"v\"");
  EXPECT_EQ(found[1]->text(), "null");
  EXPECT_EQ(found[2]->text(), "[1,2]");
  EXPECT_FALSE(found[3].has_value());
  EXPECT_FALSE(found[4].has_value());

  // A value that is not an object still has its slots cleared, so a result from an earlier call
  // cannot be mistaken for a match.
  std::optional<ValidJson> none[1] = {valid("1")};
  find_members(valid("[1]"), std::span(keys, 1), none);
  EXPECT_FALSE(none[0].has_value());
}

TEST(JsonElements, FindsTheEndOfLongContainersWhateverTheirStringsHold) {
  // Brackets, braces and escaped quotes inside strings, at every offset within a block, with
  // more than a block of elements after them.
  EachVectorWidth kernels;
  for (int bits : kernels.widths()) {
    kernels.use(bits);
    for (int pad = 0; pad < 70; ++pad) {
      std::string padding(pad, 'a');
      // The string ends in `]}[{`, an escaped quote and an escaped backslash. The final quote
      // follows two backslashes, so it closes the string, while the one before them does not.
      std::string inner = "\"" + padding + "]}[{\\\"\\\\\"";
      std::string nested = "[" + inner + ",{\"" + padding + "}\":[" + inner + "]}]";
      // At least 70 bytes, so more than one 64-byte block follows the nested container, and the
      // length never falls on the unsupported 1.
      const Lead lead = lead_of_length(70 + pad);
      std::string text = "[" + inner + ", " + nested + " ,\n" + lead.text + "1]";
      SCOPED_TRACE(std::to_string(bits) + "-bit kernels: " + text);
      auto elements = array_elements(valid(text));
      // The three beyond the lead are the string, the nested array and the final 1.
      ASSERT_EQ(elements.size(), static_cast<std::size_t>(3 + lead.count));
      EXPECT_EQ(elements[0].text(), inner);
      EXPECT_EQ(elements[1].text(), nested);
      EXPECT_EQ(array_elements(elements[1]).size(), 2u);
      EXPECT_EQ(elements.back().text(), "1");
      std::string object = "{\"a\":" + nested + ",\"b\":" + inner + ",\"c\":[" + lead.text + "1]}";
      auto members = object_members(valid(object));
      ASSERT_EQ(members.size(), 3u);
      EXPECT_EQ(members[0].value.text(), nested);
      EXPECT_EQ(members[1].value.text(), inner);
      EXPECT_EQ(members[2].value.text(), "[" + lead.text + "1]");
    }
  }
}

TEST(DecodeBase64, StandardAlphabetWithOrWithoutPadding) {
  // Four characters carry 24 bits, or three bytes. `TQ` carries 12, of which eight form `M`, and
  // is accepted without padding; a single `T` has only six bits and cannot make a byte. `-`
  // belongs to the URL-safe alphabet and is refused.
  EXPECT_EQ(*decode_base64(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(*decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(*decode_base64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(*decode_base64("TQ"), (std::vector<std::uint8_t>{'M'}));
  EXPECT_FALSE(decode_base64("T").ok());
  EXPECT_FALSE(decode_base64("TW-u").ok());
}

}  // namespace
}  // namespace zuno::json
