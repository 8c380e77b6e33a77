#include "shell/console_protocol.h"

#include <memory>

#include "commands/json_scan.h"

namespace zuno::console {
namespace {

using R = Result<Request, std::string>;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  using B = Result<std::vector<std::uint8_t>, std::string>;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return B::failure("invalid base64 length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return B::failure("invalid base64 character");
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

Result<Request, std::string> parse_request_line(std::string line) {
  // On the heap so that the arguments' view into it survives the move into the call.
  auto storage = std::make_unique<const std::string>(std::move(line));
  auto valid = json::validate(*storage);
  if (!valid) return R::failure("invalid JSON: " + valid.error());
  if (valid->kind() != json::Kind::object) return R::failure("a request must be an object");

  Request request;
  request.id = "null";
  std::optional<json::ValidJson> command, args, bytes;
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
    auto data = decode_base64(*text);
    if (!data) return R::failure("invalid \"bytes\": " + data.error());
    request.payload = RawBytes{std::move(data).value()};
  } else if (args) {
    request.payload = JsonArgs(std::move(storage), *args);
  }
  return request;
}

std::string reply_line(std::string_view id, bool ok, const Json& value) {
  std::string out = "{\"id\":";
  out += id;
  out += ok ? ",\"ok\":" : ",\"err\":";
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += "}\n";
  return out;
}

}  // namespace zuno::console
