/*
 * Checks both arguments before giving its fixed answer.
 */
#include "commands/open_video_window.h"

#include "commands/arguments.h"

namespace zuno {

asio::awaitable<void> open_video_window(CommandCall call) {
  // `url` is read first, so its error wins when both are bad.
  for (std::string_view key : {"url", "title"}) {
    auto value = read_string_argument(call, key);
    if (!value) {
      call.reply.fail(std::move(value).error());
      co_return;
    }
  }
  call.reply.fail("mobile_use_iframe");
  co_return;
}

}  // namespace zuno
