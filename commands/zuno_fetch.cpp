/*
 * Decodes the arguments, runs the fetch and answers the call once on each path. Bad arguments or a
 * bad method are rejected before anything is sent.
 */
#include "commands/zuno_fetch.h"

#include "bridge/fetch.h"
#include "commands/arguments.h"
#include "commands/http_args.h"
#include "commands/http_reply.h"
#include "http/http_method.h"

namespace zuno {

asio::awaitable<void> zuno_fetch(CommandCall call) {
  auto args = read_argument(call, "args", decode_http_request_args);
  if (!args) {
    call.reply.fail(std::move(args).error());
    co_return;
  }
  auto method = parse_method(args->method);
  if (!method) {
    call.reply.fail("invalid method: invalid HTTP method");
    co_return;
  }

  // `args` is a local of this coroutine, so it stays alive until the fetch completes.
  auto payload = co_await fetch(std::move(*method), *args);
  if (!payload) {
    if (auto* none = std::get_if<NoResponse>(&payload.error())) {
      call.reply.fail(network_error(none->default_route, none->direct_route));
    } else {
      // `ServiceError` has two alternatives, so this one must be `BodyUnreadable`.
      call.reply.fail(read_error(std::get<BodyUnreadable>(payload.error()).error));
    }
    co_return;
  }
  call.reply.succeed(to_json(*payload));
}

}  // namespace zuno
