#include "bridge/token_store.h"

#include <mutex>

#include "base/no_destructor.h"

namespace zuno {

void TokenStore::replace(std::string token) {
  std::unique_lock guard(lock_);
  if (token.empty() && !token_.empty()) ++withdrawals_;
  token_.swap(token);
  // The old token is freed after the lock is released.
  guard.unlock();
}

std::string TokenStore::current() const {
  std::shared_lock guard(lock_);
  return token_;
}

std::uint64_t TokenStore::withdrawals() const {
  std::shared_lock guard(lock_);
  return withdrawals_;
}

TokenStore& token_store() {
  static NoDestructor<TokenStore> store;
  return *store;
}

}  // namespace zuno
