#include "bridge/fetch.h"

#include "bridge/http_args.h"
#include "bridge/http_method.h"
#include "bridge/response_payload.h"
#include "bridge/send_with.h"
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
  auto method = parse_method(args->method);
  if (!method) {
    call.reply.fail("invalid method: invalid HTTP method");
    co_return;
  }

  std::string first_method = *method;
  auto response = co_await send_with(http::client(), std::move(first_method), *args);
  if (!response) {
    std::string second_method = *method;
    auto second = co_await send_with(http::direct_client(), std::move(second_method), *args);
    if (!second) {
      call.reply.fail(network_error(response.error(), second.error()));
      co_return;
    }
    response = std::move(second);
  }
  auto payload = co_await read_payload(std::move(response).value());
  if (!payload) {
    call.reply.fail(read_error(payload.error()));
    co_return;
  }
  call.reply.succeed(to_json(*payload));
}

}  // namespace zuno
