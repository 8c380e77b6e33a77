#pragma once

#include "commands/command_call.h"

namespace zuno {

// Routes one call to the shell's five commands. Returns false, without replying, for any other
// name; the host then rejects the call with "Command {name} not found". Synchronous commands
// reply before this returns, asynchronous ones from a task on the shared runtime.
bool dispatch_command(CommandCall call);

std::string command_not_found(std::string_view name);

}  // namespace zuno
