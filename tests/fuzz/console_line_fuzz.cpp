// One line of the console host: decoded, then dispatched as the registry does for the commands
// that stay off the network (set_auth_token, get_media_proxy_port, open_video_window); for
// zuno_fetch and zuno_upload_file the decoding of their arguments and method. No input may crash,
// throw or answer a call other than exactly once, and every reply line is one line of valid JSON
// whose id is the line's own, as nlohmann reads both wherever it can.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "base/text.h"
#include "bridge/token_store.h"
#include "commands/arguments.h"
#include "commands/get_media_proxy_port.h"
#include "commands/http_args.h"
#include "commands/open_video_window.h"
#include "commands/set_auth_token.h"
#include "http/http_method.h"
#include "proxy/media_proxy_port.h"
#include "shell/console_protocol.h"

namespace {

using nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

// A reply line is valid JSON text on one line, and where nlohmann can read it, an object with
// the id and exactly one of "ok" and "err".
void check_reply_line(const std::string& line, std::string_view id) {
  check(line.ends_with("\n"));
  check(line.find('\n') == line.size() - 1);
  check(zuno::json::validate(line).ok());
  check(line.starts_with("{\"id\":" + std::string(id) + ","));
  json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded()) return;
  check(reply.is_object() && reply.size() == 2 && reply.contains("id"));
  check(reply.contains("ok") != reply.contains("err"));
}

struct Replies {
  int count = 0;
  bool ok = false;
  zuno::Json value;
};

class RecordingSink final : public zuno::ReplySink {
 public:
  RecordingSink(Replies& replies, std::string id) : replies_(replies), id_(std::move(id)) {}
  void resolve(zuno::Json value) override { record(true, std::move(value)); }
  void reject(zuno::Json value) override { record(false, std::move(value)); }

 private:
  void record(bool ok, zuno::Json value) {
    ++replies_.count;
    replies_.ok = ok;
    check_reply_line(zuno::console::reply_line(id_, ok, value), id_);
    replies_.value = std::move(value);
  }
  Replies& replies_;
  std::string id_;
};

void run_task(asio::awaitable<void> task) {
  asio::io_context context;
  bool finished = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) {
    check(!error);
    finished = true;
  });
  context.run();
  check(finished);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto request = zuno::console::parse_request_line(line);
  if (!request) {
    check(!request.error().empty());
    check_reply_line(zuno::console::reply_line("null", false, request.error()), "null");
    return 0;
  }

  // The id is valid JSON, already compact, and nlohmann reads it as the line's own id.
  auto id = zuno::json::validate(request->id);
  check(id.ok() && zuno::json::compact(*id) == request->id);
  json document = json::parse(line, nullptr, false);
  if (!document.is_discarded()) {
    check(document.is_object() && document.contains("cmd"));
    check(document["cmd"] == request->command);
    if (document.contains("id")) check(json::parse(request->id) == document["id"]);
    if (auto* args = std::get_if<zuno::JsonArgs>(&request->payload)) {
      check(json::parse(args->text()) == document.value("args", json::object()));
    }
  }

  const std::string name = request->command;
  Replies replies;
  zuno::CommandCall call{std::move(request->command), std::move(request->payload),
                         zuno::ReplyHandle(std::make_unique<RecordingSink>(replies, request->id))};
  if (name == "set_auth_token") {
    auto token = zuno::read_string_argument(call, "token");
    zuno::set_auth_token(std::move(call));
    check(replies.count == 1 && replies.ok == token.ok());
    if (replies.ok) {
      check(replies.value.is_null());
      check(zuno::token_store().current() == zuno::trim_white_space(*token));
    } else {
      check(replies.value == token.error());
    }
  } else if (name == "get_media_proxy_port") {
    zuno::get_media_proxy_port(std::move(call));
    check(replies.count == 1 && replies.ok && replies.value == 0);
  } else if (name == "open_video_window") {
    run_task(zuno::open_video_window(std::move(call)));
    check(replies.count == 1 && !replies.ok && replies.value.is_string());
  } else if (name == "zuno_fetch") {
    auto text = zuno::argument_text(call, "args");
    if (!text) return 0;
    auto args = zuno::decode_http_request_args(*text);
    if (!args) return 0;
    check(zuno::is_valid_utf8(args->method) && zuno::is_valid_utf8(args->url));
    if (auto method = zuno::parse_method(args->method)) check(!method->empty());
  } else if (name == "zuno_upload_file") {
    auto text = zuno::argument_text(call, "args");
    if (!text) return 0;
    auto args = zuno::decode_upload_file_args(*text);
    if (!args) return 0;
    check(zuno::is_valid_utf8(args->filename) && zuno::is_valid_utf8(args->mime_type));
  }
  return 0;
}
