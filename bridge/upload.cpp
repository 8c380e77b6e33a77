#include "bridge/upload.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "app/settings.h"
#include "app/text.h"
#include "bridge/http_args.h"
#include "bridge/http_client.h"
#include "bridge/multipart.h"
#include "bridge/response_payload.h"
#include "commands/arguments.h"

namespace zuno {
namespace {

// One attempt. The file's bytes are shared with the other attempt and never changed, so
// neither needs a copy of its own.
asio::awaitable<Result<http::Response, http::Error>> send_upload(
    http::ClientProfile& profile, const UploadFileArgs& args,
    const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
  http::Request request;
  request.method = "POST";
  request.url = args.url;
  request.total_timeout = std::chrono::seconds(120);
  request.headers = {{"Origin", service_origin()}, {"Referer", service_referer()}};
  if (args.token) {
    std::string_view token = trim_white_space(*args.token);
    if (!token.empty())
      request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  }
  http::FilePart part;
  part.filename = args.filename;
  if (http::is_media_type(args.mime_type)) part.content_type = args.mime_type;
  part.bytes = bytes;
  request.file = std::move(part);
  co_return co_await profile.send(std::move(request));
}

}  // namespace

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
  // The arguments' JSON text is several times the file's size; the decoded record is all that
  // is needed from here on. Moved out rather than assigned over: a string assigned a short text
  // keeps its old buffer.
  { CommandPayload spent = std::move(call.payload); }
  call.payload = JsonArgs();
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(args->bytes));

  auto response = co_await send_upload(http::client(), *args, bytes);
  if (!response) {
    auto second = co_await send_upload(http::direct_client(), *args, bytes);
    if (!second) {
      call.reply.fail(upload_error(second.error()));
      co_return;
    }
    response = std::move(second);
  }
  args = Result<UploadFileArgs, std::string>(UploadFileArgs{});
  bytes.reset();
  auto payload = co_await read_payload(std::move(response).value());
  if (!payload) {
    call.reply.fail(read_error(payload.error()));
    co_return;
  }
  call.reply.succeed(to_json(*payload));
}

}  // namespace zuno
