#pragma once

// The console host's line protocol.
//   in:  {"id": ID, "cmd": NAME, "args": VALUE}   or   {"id": ID, "cmd": NAME, "bytes": BASE64}
//   out: {"id": ID, "ok": VALUE}   or   {"id": ID, "err": VALUE}

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/command_call.h"

namespace zuno::console {

struct Request {
  std::string id;  // the id's JSON text as written, white space between tokens removed; "null"
                   // when absent
  std::string command;
  CommandPayload payload;
};

// Takes the line by value so that the arguments can stay inside it, uncopied.
Result<Request, std::string> parse_request_line(std::string line);

// One compact line, newline included.
std::string reply_line(std::string_view id, bool ok, const Json& value);

// The root of the process tree that an option "--proxy-peers=tree" (the host itself, `self`) or
// "--proxy-peers=tree:PID" names; nothing for any other text or a PID that is not a positive
// decimal number.
std::optional<pid_t> proxy_peers_root(std::string_view option, pid_t self);

}  // namespace zuno::console
