/*
 * Chooses a request's proxy from environment variables: the scheme's own, then all_proxy, with an
 * empty answer, meaning a direct connection, when neither is set or no_proxy covers the host.
 */
#include "http/proxy_environment.h"

#include <cstdlib>

#include "base/text.h"

namespace zuno::http {
namespace {

// The first non-empty value among the lower- and upper-case spellings of `name`.
std::optional<std::string> first_set(std::string_view name, const EnvironmentLookup& environment) {
  // An empty value counts as unset: with http_proxy empty and HTTP_PROXY set, the second is used.
  for (const std::string& spelling : {ascii_lowercase(name), ascii_uppercase(name)}) {
    if (auto value = environment(spelling); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Lets an IPv6 literal match whether it is written [::1] or ::1.
std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view need not be.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  std::string name = ascii_lowercase(without_brackets(host));
  while (!name.empty() && name.back() == '.') name.pop_back();
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string_view entry = trim_ows(no_proxy.substr(0, comma));
    // Moving on before the checks lets each `continue` below skip an entry without looping on it
    // forever.
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string pattern = ascii_lowercase(without_brackets(entry));
    while (!pattern.empty() && pattern.front() == '.') pattern.erase(0, 1);
    while (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    // A dot must stand just before the suffix: for example.com, api.example.com matches (index 15
    // - 11 - 1 = 3 is a dot), but badexample.com does not (index 2 is a d).
    if (name.size() > pattern.size() && name.ends_with(pattern) &&
        name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string proxy_for(std::string_view scheme, std::string_view host,
                      const EnvironmentLookup& environment) {
  std::optional<std::string> proxy = first_set(ascii_lowercase(scheme) + "_proxy", environment);
  if (!proxy) proxy = first_set("all_proxy", environment);
  if (!proxy) return {};
  if (auto no_proxy = first_set("no_proxy", environment);
      no_proxy && bypasses_proxy(*no_proxy, host)) {
    return {};
  }
  return *proxy;
}

}  // namespace zuno::http
