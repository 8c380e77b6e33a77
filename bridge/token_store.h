#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

namespace zuno {

// The process-wide auth token; the empty text means no token. Writers store trimmed text.
class TokenStore {
 public:
  void replace(std::string token);
  std::string current() const;
  // How many times a token has been withdrawn (replaced by none) so far. A copy taken before a
  // withdrawal must not be sent again after it: the user signed out.
  std::uint64_t withdrawals() const;

 private:
  mutable std::shared_mutex lock_;
  std::string token_;
  std::uint64_t withdrawals_ = 0;
};

TokenStore& token_store();

}  // namespace zuno
