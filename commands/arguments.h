#pragma once

#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "base/result.h"
#include "commands/command_call.h"

namespace zuno {

using ArgumentResult = Result<json::ValidJson, std::string>;

// "invalid args `{key}` for command `{name}`: {reason}"
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The JSON value of argument `key`, or the argument error for a missing key or a raw-bytes
// payload. The returned view points into the call's payload.
ArgumentResult argument_text(const CommandCall& call, std::string_view key);

// Reads argument `key` as a string.
Result<std::string, std::string> read_string_argument(const CommandCall& call,
                                                      std::string_view key);

// The JSON reader's reason for a value that should have been a string.
Result<std::string, std::string> decode_string_value(json::ValidJson value);

}  // namespace zuno
