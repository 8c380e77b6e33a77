#pragma once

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

// Header values may hold only visible ASCII, space and tab.
bool is_header_value(std::string_view value);

}  // namespace zuno
