#include "commands/zuno_upload_file.h"

#include "bridge/upload.h"
#include "commands/arguments.h"
#include "commands/http_args.h"
#include "commands/http_reply.h"

namespace zuno {

asio::awaitable<void> zuno_upload_file(CommandCall call) {
  auto args = read_argument(call, "args", decode_upload_file_args);
  if (!args) {
    call.reply.fail(std::move(args).error());
    co_return;
  }
  // The arguments' JSON text is several times the file's size; the decoded record is all that
  // is needed from here on. Moved out rather than assigned over: a string assigned a short text
  // keeps its old buffer.
  { CommandPayload spent = std::move(call.payload); }
  call.payload = JsonArgs();
  args.value().arriving = std::move(call.attached_bytes);

  auto payload = co_await upload_file(std::move(args).value());
  if (!payload) {
    if (auto* none = std::get_if<NoResponse>(&payload.error())) {
      call.reply.fail(upload_error(none->direct_route));
    } else {
      call.reply.fail(read_error(std::get<BodyUnreadable>(payload.error()).error));
    }
    co_return;
  }
  call.reply.succeed(to_json(*payload));
}

}  // namespace zuno
