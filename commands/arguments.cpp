/*
 * Looks up a command's arguments by key and words the errors the page sees. `argument_text` finds
 * the raw JSON value, a decoder turns it into a type, and `argument_error` puts the key and
 * command name in front of either one's reason.
 */
#include "commands/arguments.h"

#include "base/json_scan.h"

namespace zuno {

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

ArgumentResult argument_text(const CommandCall& call, std::string_view key) {
  const auto* args = std::get_if<JsonArgs>(&call.payload);
  if (!args) {
    return ArgumentResult::failure(
        argument_error(call.name, key,
                       "command " + call.name + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload"));
  }
  // A key set to null is still found here; whether null is acceptable is up to the decoder.
  if (auto value = json::find_member(args->value(), key)) return *value;
  return ArgumentResult::failure(argument_error(
      call.name, key, "command " + call.name + " missing required key " + std::string(key)));
}

Result<std::string, std::string> decode_string_value(json::ValidJson value) {
  // The kind is checked first because `decode_string` takes only string values. The number 5 gives
  // "invalid type: integer `5`, expected a string".
  if (json::kind_of(value) != json::Kind::string) {
    return Result<std::string, std::string>::failure(
        "invalid type: " + json::describe_unexpected(value) + ", expected a string");
  }
  return json::decode_string(value);
}

Result<std::string, std::string> read_string_argument(const CommandCall& call,
                                                      std::string_view key) {
  return read_argument(call, key, decode_string_value);
}

}  // namespace zuno
