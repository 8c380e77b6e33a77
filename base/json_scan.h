#pragma once

// A validating scanner over JSON text that hands out the raw text of values instead of building
// a document tree. Commands read their arguments through it, so a 50 MiB upload, which arrives
// as a JSON array of 50 million numbers, is never turned into 50 million tree nodes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zuno::json {

enum class Kind { object, array, string, number, boolean, null };

// A view of exactly one JSON value (RFC 8259), without white space around it, that `validate`
// accepted or that was found inside such a value. The navigation below indexes the text without
// bounds checks, so only validation and navigation can make one: unchecked text cannot reach it.
class ValidJson {
 public:
  std::string_view text() const { return text_; }
  Kind kind() const;

 private:
  friend class Navigator;  // the validator and the navigation, inside json_scan.cpp
  explicit ValidJson(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// Checks that `text` is exactly one JSON value, white space around it allowed, nesting at most
// 512 arrays and objects deep. The error names the byte offset and what was expected there.
// Lone surrogate escapes ("\ud800") and numbers beyond a double's range are valid JSON text:
// `decode_string` refuses the former, and numbers are never converted here.
Result<ValidJson, std::string> validate(std::string_view text);

inline Kind kind_of(ValidJson value) {
  return value.kind();
}

struct Member {
  ValidJson key;  // a string, still quoted and escaped
  ValidJson value;
};
// Members of an object in text order; an empty list for any other kind.
std::vector<Member> object_members(ValidJson value);
// Value of `key` in an object; the last one wins when a key repeats, as in a map built from the
// object. Empty for a missing key or a value that is not an object.
std::optional<ValidJson> find_member(ValidJson value, std::string_view key);
// `find_member` for several keys in one pass over the object: `found[i]` is set to the value of
// `keys[i]`, or emptied. Reading a record's fields this way walks a large member (an upload's
// byte array) once instead of once per field.
void find_members(ValidJson value, std::span<const std::string_view> keys,
                  std::span<std::optional<ValidJson>> found);
// Elements of an array; an empty list for any other kind.
std::vector<ValidJson> array_elements(ValidJson value);

// Decodes a string value. Fails on a value of another kind and on an escaped lone surrogate.
Result<std::string, std::string> decode_string(ValidJson value);

// The value's text with the white space between its tokens removed; every token (numbers and
// string escapes included) stays exactly as written.
std::string compact(ValidJson value);

// How a value reads in an "invalid type" reason: integer `5`, string "abc", map, ...
std::string describe_unexpected(ValidJson value);

// Writes `text` as a JSON string literal, escaping quotes, backslashes and control characters.
void append_quoted(std::string& out, std::string_view text);

// Decodes a JSON array of integers 0 to 255 straight into bytes, without a document tree. The
// error is the JSON reader's reason, naming the first element that is not a byte.
Result<std::vector<std::uint8_t>, std::string> decode_byte_array(ValidJson value);

// The scanner reads blocks of up to 64 bytes with AVX-512 or AVX2 where the processor has them,
// and 16 bytes otherwise. Tests narrow the vectors (512, 256 or 128 bits) to hold every kernel to
// the same results; the width in use is never wider than the processor's, and is returned.
int use_vector_bits(int bits);

// Decodes standard base64 (RFC 4648 alphabet, padding optional), the form byte payloads take
// inside a JSON string.
Result<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace zuno::json
