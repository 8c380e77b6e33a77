#pragma once

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "support/https_fixture.h"

namespace zuno::testing {

// One fixture server per test process. Its CA is trusted and it is the service origin before
// any client profile is built (the root store is parsed once per process), and no proxy from
// the machine's environment gets in the way of in-process tests.
inline HttpsFixture& shared_fixture() {
  static HttpsFixture* const fixture = [] {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    auto* started = new HttpsFixture;
    set_extra_ca_file(started->ca_file());
    set_service_origin(started->origin());
    return started;
  }();
  return *fixture;
}

// The values of every header called `name` in an echo, in order.
inline nlohmann::json headers_named(const nlohmann::json& echo, std::string_view name) {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& header : echo.value("headers", nlohmann::json::array())) {
    std::string header_name = header[0];
    if (strcasecmp(header_name.c_str(), std::string(name).c_str()) == 0)
      values.push_back(header[1]);
  }
  return values;
}

}  // namespace zuno::testing
