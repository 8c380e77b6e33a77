#pragma once

#include <shared_mutex>
#include <string>

#include "commands/command_call.h"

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

// Synchronous command: trims `token`, stores it (the empty text clears), replies null.
void set_auth_token(CommandCall call);

}  // namespace zuno
