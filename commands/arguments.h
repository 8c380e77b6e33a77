#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// Reads argument `key` with `decode`. The error is the text the page receives: the argument
// error for a missing key or a raw-bytes payload, or the decoder's reason wrapped in one.
template <class T>
Result<T, std::string> read_argument(const CommandCall& call, std::string_view key,
                                     Result<T, std::string> (*decode)(json::ValidJson)) {
  auto text = argument_text(call, key);
  if (!text) return Result<T, std::string>::failure(std::move(text).error());
  auto value = decode(*text);
  if (!value) return Result<T, std::string>::failure(argument_error(call.name, key, value.error()));
  return value;
}

// Reads argument `key` as a string.
Result<std::string, std::string> read_string_argument(const CommandCall& call,
                                                      std::string_view key);

// The JSON reader's reason for a value that should have been a string.
Result<std::string, std::string> decode_string_value(json::ValidJson value);

}  // namespace zuno
