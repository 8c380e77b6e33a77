#include <exception>

#include "base/fatal.h"
#include "base/no_destructor.h"
#include "http/http_client.h"

namespace zuno::http {

std::unique_ptr<ClientProfile> build_client(bool direct) {
  try {
    return std::make_unique<ClientProfile>(direct);
  } catch (const std::exception& error) {
    fatal(std::string("unable to build the HTTP client: ") + error.what());
  }
}

// Never destroyed: detached tasks may still use the profiles while static destructors run.
ClientProfile& client() {
  static NoDestructor<std::unique_ptr<ClientProfile>> profile(build_client(false));
  return **profile;
}

ClientProfile& direct_client() {
  static NoDestructor<std::unique_ptr<ClientProfile>> profile(build_client(true));
  return **profile;
}

}  // namespace zuno::http
