#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuno {

// Upper-cases `text` with Unicode's rules, then accepts it when it is a non-empty RFC 9110
// token (the nine standard methods are tokens too). No trimming: white space makes it invalid.
std::optional<std::string> parse_method(std::string_view text);

}  // namespace zuno
