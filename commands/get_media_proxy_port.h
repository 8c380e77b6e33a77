#pragma once

#include "commands/command_call.h"

namespace zuno {

// Synchronous command: the published port, or 0 while the cell is empty. Ignores its arguments.
void get_media_proxy_port(CommandCall call);

}  // namespace zuno
