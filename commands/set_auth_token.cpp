/*
 * Touches the store only once the argument has been read, so a failed call leaves the old token in
 * place.
 */
#include "commands/set_auth_token.h"

#include "base/text.h"
#include "bridge/token_store.h"
#include "commands/arguments.h"

namespace zuno {

void set_auth_token(CommandCall call) {
  auto token = read_string_argument(call, "token");
  if (!token) {
    call.reply.fail(std::move(token).error());
    return;
  }
  token_store().replace(std::string(trim_white_space(*token)));
  call.reply.succeed(nullptr);
}

}  // namespace zuno
