#pragma once

#include <asio/awaitable.hpp>

#include "commands/command_call.h"

namespace zuno {

// Reads the `args` record, uploads the file, and replies with the response payload or the
// failure text.
asio::awaitable<void> zuno_upload_file(CommandCall call);

}  // namespace zuno
