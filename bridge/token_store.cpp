#include "bridge/token_store.h"

#include <mutex>

#include "app/text.h"
#include "commands/arguments.h"

namespace zuno {

void TokenStore::replace(std::string token) {
  std::unique_lock guard(lock_);
  token_.swap(token);
  // The old token is freed after the lock is released.
  guard.unlock();
}

std::string TokenStore::current() const {
  std::shared_lock guard(lock_);
  return token_;
}

TokenStore& token_store() {
  static TokenStore* const store = new TokenStore;
  return *store;
}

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
