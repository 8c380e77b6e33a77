/*
 * Translates between the console host's text lines and the shell's calls and replies, and reads
 * the option that picks the proxy's process tree. Parsing validates the whole line first and then
 * works on views into it, so JSON arguments travel to the command together with the line they
 * point into. Failures come back as text for the host to send.
 */
#include "shell/console_protocol.h"

#include <memory>

#include "base/json_scan.h"
#include "base/text.h"

namespace zuno::console {
namespace {

using R = Result<Request, std::string>;

}  // namespace

Result<Request, std::string> parse_request_line(std::string line) {
  // On the heap so that the arguments' view into it survives the move into the call.
  auto storage = std::make_unique<const std::string>(std::move(line));
  auto valid = json::validate(*storage);
  if (!valid) return R::failure("invalid JSON: " + valid.error());
  if (valid->kind() != json::Kind::object) return R::failure("a request must be an object");

  Request request;
  request.id = "null";
  std::optional<json::ValidJson> command, args, bytes;
  // A repeated key overwrites the earlier one, so the last wins. Unknown keys and keys that cannot
  // be decoded are skipped.
  for (const json::Member& member : json::object_members(*valid)) {
    auto key = json::decode_string(member.key);
    if (!key) continue;
    if (*key == "id") request.id = json::compact(member.value);
    if (*key == "cmd") command = member.value;
    if (*key == "args") args = member.value;
    if (*key == "bytes") bytes = member.value;
  }
  if (!command || command->kind() != json::Kind::string) {
    return R::failure("a request needs \"cmd\" with a command name");
  }
  auto name = json::decode_string(*command);
  if (!name) return R::failure("invalid \"cmd\": " + name.error());
  request.command = std::move(name).value();

  if (args && bytes) return R::failure("a request carries \"args\" or \"bytes\", not both");
  if (bytes) {
    if (bytes->kind() != json::Kind::string) {
      return R::failure("\"bytes\" must be a base64 string");
    }
    auto text = json::decode_string(*bytes);
    if (!text) return R::failure("invalid \"bytes\": " + text.error());
    auto data = json::decode_base64(*text);
    if (!data) return R::failure("invalid \"bytes\": " + data.error());
    request.payload = RawBytes{std::move(data).value()};
  } else if (args) {
    // Moving the pointer leaves the string where it is, so `args` still points into it.
    request.payload = JsonArgs(std::move(storage), *args);
  }
  return request;
}

std::string reply_line(std::string_view id, bool ok, const Json& value) {
  std::string out = "{\"id\":";
  out += id;
  out += ok ? ",\"ok\":" : ",\"err\":";
  // Indent -1 keeps the value on one line, and `replace` substitutes invalid UTF-8 where dump
  // would otherwise throw. For ID 7 and null the line is {"id":7,"ok":null}.
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += "}\n";
  return out;
}

std::optional<pid_t> proxy_peers_root(std::string_view option, pid_t self) {
  constexpr std::string_view tree = "--proxy-peers=tree";
  if (!option.starts_with(tree)) return std::nullopt;
  option.remove_prefix(tree.size());
  if (option.empty()) return self;
  // Rejects longer words such as "--proxy-peers=trees", which also begin with the prefix.
  if (option.front() != ':') return std::nullopt;
  option.remove_prefix(1);
  std::optional<pid_t> pid = parse_number<pid_t>(option);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace zuno::console
