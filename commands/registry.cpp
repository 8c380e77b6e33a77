/*
 * Picks the command by name and moves the whole call into it, reply handle included. Two commands
 * run to their end inside the dispatch; the other three are coroutines started detached, which
 * report back only through that handle.
 */
#include "commands/registry.h"

#include "base/runtime.h"
#include "commands/get_media_proxy_port.h"
#include "commands/open_video_window.h"
#include "commands/set_auth_token.h"
#include "commands/zuno_fetch.h"
#include "commands/zuno_upload_file.h"

namespace zuno {

bool dispatch_command(CommandCall call) {
  // This refers into `call`, so it must not be read after a branch has moved the call away.
  const std::string& name = call.name;
  if (name == "set_auth_token") {
    set_auth_token(std::move(call));
    return true;
  }
  if (name == "get_media_proxy_port") {
    get_media_proxy_port(std::move(call));
    return true;
  }
  if (name == "zuno_fetch") {
    spawn_detached(zuno_fetch(std::move(call)));
    return true;
  }
  if (name == "zuno_upload_file") {
    spawn_detached(zuno_upload_file(std::move(call)));
    return true;
  }
  if (name == "open_video_window") {
    spawn_detached(open_video_window(std::move(call)));
    return true;
  }
  return false;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace zuno
