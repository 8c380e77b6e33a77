#include "bridge/upload.h"

#include "bridge/http_args.h"
#include "commands/arguments.h"

namespace zuno {

asio::awaitable<void> zuno_upload_file(CommandCall call) {
  auto text = argument_text(call, "args");
  if (!text) {
    call.reply.fail(std::move(text).error());
    co_return;
  }
  auto args = decode_upload_file_args(*text);
  if (!args) {
    call.reply.fail(argument_error(call.name, "args", args.error()));
    co_return;
  }
  call.reply.fail("zuno_upload_file is not available yet in this build");
}

}  // namespace zuno
