#include "bridge/fetch.h"

#include "bridge/http_args.h"
#include "commands/arguments.h"

namespace zuno {

asio::awaitable<void> zuno_fetch(CommandCall call) {
  auto text = argument_text(call, "args");
  if (!text) {
    call.reply.fail(std::move(text).error());
    co_return;
  }
  auto args = decode_http_request_args(*text);
  if (!args) {
    call.reply.fail(argument_error(call.name, "args", args.error()));
    co_return;
  }
  call.reply.fail("zuno_fetch is not available yet in this build");
}

}  // namespace zuno
