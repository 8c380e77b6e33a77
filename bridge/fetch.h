#pragma once

#include <asio/awaitable.hpp>

#include "commands/command_call.h"

namespace zuno {

asio::awaitable<void> zuno_fetch(CommandCall call);

}  // namespace zuno
