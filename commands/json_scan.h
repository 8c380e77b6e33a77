#pragma once

// A validating scanner over JSON text that hands out the raw text of values instead of building
// a document tree. Commands read their arguments through it, so a 50 MiB upload, which arrives
// as a JSON array of 50 million numbers, is never turned into 50 million tree nodes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace zuno::json {

enum class Kind { object, array, string, number, boolean, null };

// Checks that `text` is exactly one JSON value (RFC 8259), white space around it allowed.
// The error names the byte offset and what was expected there.
Result<Done, std::string> validate(std::string_view text);

// The following take text that `validate` accepted (a value, optionally with surrounding
// white space).
Kind kind_of(std::string_view value);
std::string_view strip(std::string_view value);

struct Member {
  std::string_view key;  // raw, still quoted and escaped
  std::string_view value;
};
// Members of a top-level object in text order; an empty list for any other kind.
std::vector<Member> object_members(std::string_view value);
// Value of `key` in a top-level object; the last one wins when a key repeats, as in a
// map built from the object. Empty for a missing key or a value that is not an object.
std::optional<std::string_view> find_member(std::string_view value, std::string_view key);
// Elements of a top-level array.
std::vector<std::string_view> array_elements(std::string_view value);

// Decodes a string value (quotes included). Fails only on an escaped lone surrogate.
Result<std::string, std::string> decode_string(std::string_view value);

// How a value reads in an "invalid type" reason: integer `5`, string "abc", map, ...
std::string describe_unexpected(std::string_view value);

// Writes `text` as a JSON string literal, escaping quotes, backslashes and control characters.
void append_quoted(std::string& out, std::string_view text);

}  // namespace zuno::json
