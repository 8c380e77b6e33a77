// The JSON scanner against nlohmann/json on arbitrary bytes: both accept or both refuse, apart
// from the scanner's intended differences, and on text both accept, every navigation result
// agrees with nlohmann's document.
//
// Intended differences, each checked to be the only reason when the two disagree:
// - nesting deeper than 512 arrays and objects: the scanner refuses it, nlohmann accepts it;
// - lone surrogate escapes ("\ud800", "\udc00"): valid JSON text to the scanner (decode_string
//   refuses them), a parse error to nlohmann;
// - numbers beyond a double's range (1e400): valid to the scanner, which never converts them,
//   an overflow error to nlohmann;
// - a UTF-8 byte order mark before the text: nlohmann skips it, the scanner refuses it;
// - a NUL byte after the value: nlohmann takes it for the end of the input and ignores what
//   follows, the scanner refuses it like any other byte after the value.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_scan.h"

namespace {

using nlohmann::json;
namespace scan = zuno::json;

void check(bool condition) {
  if (!condition) std::abort();
}

int depth_of(const json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) deepest = std::max(deepest, depth_of(element));
    return deepest + 1;
  }
  return 0;
}

unsigned long hex4(std::string_view text, std::size_t at) {
  return std::stoul(std::string(text.substr(at, 4)), nullptr, 16);
}

bool has_lone_surrogate_escape(std::string_view text) {
  // Scans string literals of text that is valid apart from its escapes' meaning.
  for (std::size_t i = 0; i + 5 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;
      continue;
    }
    unsigned long value = hex4(text, i + 2);
    bool high = value >= 0xD800 && value <= 0xDBFF;
    bool low = value >= 0xDC00 && value <= 0xDFFF;
    if (low) return true;
    if (high) {
      // Valid text puts four hexadecimal digits after every "\\u".
      bool paired = text.substr(i + 6, 2) == "\\u" && hex4(text, i + 8) >= 0xDC00 &&
                    hex4(text, i + 8) <= 0xDFFF;
      if (!paired) return true;
      i += 11;
      continue;
    }
    i += 5;
  }
  return false;
}

json parse_or_abort(std::string_view text) {
  return json::parse(text.begin(), text.end());
}

// Every navigation result matches nlohmann's view of the value.
void compare(scan::ValidJson value, const json& expected) {
  switch (value.kind()) {
    case scan::Kind::object: {
      check(expected.is_object());
      auto members = scan::object_members(value);
      check(members.size() >= expected.size());
      for (const auto& member : members) {
        auto key = scan::decode_string(member.key);
        check(key.ok());
        check(expected.contains(*key));
        auto found = scan::find_member(value, *key);
        check(found.has_value());
        compare(*found, expected.at(*key));
      }
      check(expected.empty() == members.empty());
      break;
    }
    case scan::Kind::array: {
      check(expected.is_array());
      auto elements = scan::array_elements(value);
      check(elements.size() == expected.size());
      for (std::size_t i = 0; i < elements.size(); ++i) compare(elements[i], expected[i]);
      break;
    }
    case scan::Kind::string: {
      check(expected.is_string());
      auto decoded = scan::decode_string(value);
      check(decoded.ok() && *decoded == expected.get_ref<const std::string&>());
      break;
    }
    case scan::Kind::number:
      check(expected.is_number() && parse_or_abort(value.text()) == expected);
      break;
    case scan::Kind::boolean:
      check(expected.is_boolean());
      break;
    case scan::Kind::null:
      check(expected.is_null());
      break;
  }
}

// The compact form is valid, compact already, no longer, and the same document where nlohmann
// reads one.
void check_compact(scan::ValidJson value, const json* expected) {
  std::string compacted = scan::compact(value);
  auto revalidated = scan::validate(compacted);
  check(revalidated.ok());
  check(scan::compact(*revalidated) == compacted);
  check(compacted.size() <= value.text().size());
  if (expected) check(parse_or_abort(compacted) == *expected);
  // Only quoted strings may still hold white space.
  bool in_string = false;
  for (std::size_t i = 0; i < compacted.size(); ++i) {
    char c = compacted[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else {
      check(c != ' ' && c != '\t' && c != '\n' && c != '\r');
      in_string = c == '"';
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scanned = scan::validate(text);

  json document;
  bool nlohmann_accepts = true;
  bool overflow = false, surrogate = false;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::out_of_range& error) {
    nlohmann_accepts = false;
    overflow = error.id == 406;
  } catch (const json::parse_error& error) {
    nlohmann_accepts = false;
    surrogate = std::string_view(error.what()).find("surrogate") != std::string_view::npos;
  }

  if (scanned && nlohmann_accepts) {
    compare(*scanned, document);
    check_compact(*scanned, &document);
  } else if (scanned) {
    // Only the scanner accepts: a lone surrogate escape or a number out of a double's range.
    check(overflow || surrogate);
    check_compact(*scanned, nullptr);
    if (surrogate) check(has_lone_surrogate_escape(scanned->text()));
  } else if (nlohmann_accepts) {
    // Only nlohmann accepts: nesting beyond 512, a byte order mark, or a NUL byte after the value.
    std::string_view rest = text.substr(0, text.find('\0'));
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    check(depth_of(document) > 512 || scan::validate(rest).ok());
  }
  return 0;
}
