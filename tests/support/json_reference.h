/*
 * Checks a text against the JSON grammar by recursive descent, and separately turns an array of
 * small integers into bytes. The validator's functions move one shared position forward; the first
 * failure records its message from that position, and false then passes up through the callers.
 * The decoder takes text already known to be valid, so it walks the characters between the
 * brackets without checking the syntax again, and uses the library's navigation only to describe a
 * bad element.
 */
#pragma once

// The byte-at-a-time JSON validator and byte-array decoder that the scanner's fast paths must
// agree with, error texts included. Kept here, outside the library, so that tests and the
// differential fuzz target compare the fast code against a version simple enough to read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scan.h"
#include "base/result.h"
#include "base/text.h"

namespace zuno::testing::reference {

// Good for one run, as nothing resets the position. The result is a view into the caller's text,
// which must outlive it.
class Validator {
 public:
  explicit Validator(std::string_view text) : text_(text) {}

  // The extent of the one value in the text, or the error.
  Result<std::string_view, std::string> run() {
    using R = Result<std::string_view, std::string>;
    skip_space();
    std::size_t start = pos_;
    if (!value(0)) return R::failure(error_);
    std::size_t end = pos_;
    skip_space();
    // "1 2" fails here at byte 2: one value was read and something other than white space follows.
    if (pos_ != text_.size()) {
      fail("end of input");
      return R::failure(error_);
    }
    return text_.substr(start, end - start);
  }

 private:
  // Counts open arrays and objects, the outermost being 1. The 513th fails with the position still
  // on its opening bracket.
  static constexpr int max_depth = 512;

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Reads the position at the time of the call, so callers must first place it on the byte to
  // blame. Returning false lets them fail in one statement.
  bool fail(std::string_view expected) {
    if (pos_ >= text_.size()) {
      error_ = "unexpected end of input, expected " + std::string(expected);
    } else {
      error_ = "unexpected character at byte " + std::to_string(pos_) + ", expected " +
               std::string(expected);
    }
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // Moves only after the whole word matches, so "nul" is reported at its first letter and not as
  // an unexpected end of input.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("a JSON value");
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (pos_ >= text_.size()) return fail("a JSON value");
    switch (text_[pos_]) {
      case '{':
        return list(depth + 1, '}');
      case '[':
        return list(depth + 1, ']');
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Stray characters land here too; number() rejects them with the same "a JSON value" text.
        return number();
    }
  }

  // A mismatch neither moves the position nor sets an error, so the caller can try another
  // character.
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool list(int depth, char close) {
    if (depth > max_depth) return fail("less nesting");
    ++pos_;
    skip_space();
    // Only an empty list may close here. After a comma the loop demands another item, so "[1,]"
    // fails at byte 3.
    if (take(close)) return true;
    for (;;) {
      skip_space();
      if (!(close == '}' ? member(depth) : value(depth))) return false;
      skip_space();
      if (take(',')) continue;
      if (take(close)) return true;
      return fail(std::string("',' or '") + close + "'");
    }
  }

  // Keys are not remembered, so a repeated key is accepted.
  bool member(int depth) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail("a string key");
    if (!string()) return false;
    skip_space();
    if (!take(':')) return fail("':'");
    skip_space();
    return value(depth);
  }

  bool string() {
    ++pos_;
    std::size_t start = pos_;
    for (;;) {
      if (pos_ >= text_.size()) return fail("'\"'");
      // Unsigned, because a negative char from a UTF-8 sequence would pass for a control character
      // below.
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return fail("no control character in a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) return fail("an escape");
        char e = text_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= text_.size() || hex_value(text_[pos_ + i]) < 0)
              return fail("four hexadecimal digits");
          }
          pos_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't')
          return fail("a valid escape");
        ++pos_;
        continue;
      }
      ++pos_;
    }
    // Runs once the closing quote is found, so errors met on the way there come first. The report
    // names the string's first byte, not the bad one.
    if (!is_valid_utf8(text_.substr(start, pos_ - start))) {
      pos_ = start;
      return fail("valid UTF-8 in a string");
    }
    ++pos_;
    return true;
  }

  bool number() {
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
      pos_ = start;
      return fail("a JSON value");
    }
    // A leading zero stands alone: "01" ends after the 0, and run() then reports byte 1.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // Unlike a lone minus sign, this is reported where the digit should be: byte 2 for "1.x".
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("a digit");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("a digit");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    return true;
  }

  std::string_view text_;
  // Never passes the end of the text, which substr() requires.
  std::size_t pos_ = 0;
  std::string error_;
};

// The value's extent in `text`, or the validator's error.
inline Result<std::string_view, std::string> validate(std::string_view text) {
  return Validator(text).run();
}

// The byte-array decoder over text the library validated; element errors are described with
// the library's navigation, which the scanner's own fuzz target holds against nlohmann/json.
inline Result<std::vector<std::uint8_t>, std::string> decode_byte_array(json::ValidJson array) {
  using R = Result<std::vector<std::uint8_t>, std::string>;
  if (array.kind() != json::Kind::array) {
    return R::failure("invalid type: " + json::describe_unexpected(array) +
                      ", expected a sequence");
  }
  std::string_view value = array.text();
  std::vector<std::uint8_t> bytes;
  // Both ends leave out the brackets, so an empty array skips the loop and gives no bytes.
  const char* p = value.data() + 1;
  const char* const end = value.data() + value.size() - 1;
  auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  auto element_error = [&](std::size_t index) -> std::string {
    json::ValidJson element = json::array_elements(array)[index];
    std::string where = " at index " + std::to_string(index);
    // Whole numbers out of range, such as 300 or -1, are invalid values; 1.5 and even 1e2 count as
    // the wrong type.
    if (element.kind() == json::Kind::number &&
        element.text().find_first_of(".eE") == std::string_view::npos) {
      return "invalid value: " + json::describe_unexpected(element) + ", expected u8" + where;
    }
    return "invalid type: " + json::describe_unexpected(element) + ", expected u8" + where;
  };

  skip_space();
  std::size_t index = 0;
  while (p < end) {
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return R::failure(element_error(index));
    unsigned number = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      number = number * 10 + static_cast<unsigned>(*p - '0');
      // Checked after each digit, so the number never exceeds 2559 and a long run of digits can't
      // overflow.
      if (number > 255) return R::failure(element_error(index));
      ++p;
    }
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return R::failure(element_error(index));
    // Minus zero is accepted as 0.
    if (negative && number != 0) return R::failure(element_error(index));
    bytes.push_back(static_cast<std::uint8_t>(number));
    ++index;
    skip_space();
    if (p < end && *p == ',') {
      ++p;
      skip_space();
    }
  }
  return bytes;
}

}  // namespace zuno::testing::reference
