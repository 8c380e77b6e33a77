#pragma once

#include <asio/awaitable.hpp>

#include "commands/command_call.h"

namespace zuno {

// Never opens a window: with valid arguments it always fails with "mobile_use_iframe", the
// page's signal to show the video in an inline frame of its own.
asio::awaitable<void> open_video_window(CommandCall call);

}  // namespace zuno
