#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace zuno {

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Cuts Unicode white space from both ends of valid UTF-8 text; nothing inside is changed.
std::string_view trim_white_space(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8 the way the WHATWG Encoding Standard does: each maximal ill-formed
// subpart becomes one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
void append_valid_utf8(std::string& out, std::string_view bytes);

// HTTP's optional white space (RFC 9110 OWS): space and horizontal tab.
constexpr bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

// Cuts OWS from both ends.
constexpr std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// The whole of `text` as a number in `base`: no sign, no white space, nothing after the digits,
// and a value that fits.
template <class Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Header values may hold only visible ASCII, space and tab.
bool is_header_value(std::string_view value);

// Protocol text (schemes, host names, header and parameter names) folds case in ASCII alone:
// locale-dependent folding would let a Turkish dotless i or a long s pass for a letter.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1 for any other character. Takes an int so that code
// points and an end-of-input marker can be passed as they are.
constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(int c) {
  return hex_value(c) >= 0;
}

// A character of an HTTP token (RFC 9110 tchar): method names, header and parameter names.
constexpr bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace zuno
