#include "http/http_method.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace zuno {
namespace {

// The only characters outside ASCII whose upper case is all ASCII letters. Every other
// character outside ASCII stays outside it when upper-cased, so it can never make a token.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> ascii_upper_cases{{
    {"\xC4\xB1", "I"},        // U+0131 dotless i
    {"\xC5\xBF", "S"},        // U+017F long s
    {"\xC3\x9F", "SS"},       // U+00DF sharp s
    {"\xEF\xAC\x80", "FF"},   // U+FB00 ligature ff
    {"\xEF\xAC\x81", "FI"},   // U+FB01 ligature fi
    {"\xEF\xAC\x82", "FL"},   // U+FB02 ligature fl
    {"\xEF\xAC\x83", "FFI"},  // U+FB03 ligature ffi
    {"\xEF\xAC\x84", "FFL"},  // U+FB04 ligature ffl
    {"\xEF\xAC\x85", "ST"},   // U+FB05 ligature long s t
    {"\xEF\xAC\x86", "ST"},   // U+FB06 ligature st
}};

}  // namespace

std::optional<std::string> parse_method(std::string_view text) {
  std::string method;
  method.reserve(text.size());
  while (!text.empty()) {
    char c = text.front();
    if (static_cast<unsigned char>(c) < 0x80) {
      c = ascii_upper(c);
      if (!is_tchar(c)) return std::nullopt;
      method += c;
      text.remove_prefix(1);
      continue;
    }
    bool mapped = false;
    for (const auto& [from, to] : ascii_upper_cases) {
      if (text.starts_with(from)) {
        method += to;
        text.remove_prefix(from.size());
        mapped = true;
        break;
      }
    }
    if (!mapped) return std::nullopt;
  }
  if (method.empty()) return std::nullopt;
  return method;
}

}  // namespace zuno
