#pragma once

#include "commands/command_call.h"

namespace zuno {

// Synchronous command: trims `token`, stores it (the empty text clears), replies null.
void set_auth_token(CommandCall call);

}  // namespace zuno
