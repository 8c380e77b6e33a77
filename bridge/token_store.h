#pragma once

#include <shared_mutex>
#include <string>

namespace zuno {

// The process-wide auth token; the empty text means no token. Writers store trimmed text.
class TokenStore {
 public:
  void replace(std::string token);
  std::string current() const;

 private:
  mutable std::shared_mutex lock_;
  std::string token_;
};

TokenStore& token_store();

}  // namespace zuno
