#pragma once

// Reading the kernel's text files (/proc/net/tcp, /proc/PID/stat, children lists): numbers and
// space-separated fields.

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zuno {

// Splits at runs of spaces, ignoring them at both ends.
inline std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t start = line.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

}  // namespace zuno
