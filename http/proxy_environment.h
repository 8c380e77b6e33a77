#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuno::http {

// Reads one environment variable; tests pass a table instead of the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_environment(std::string_view name);

// The proxy for a request to `scheme`://`host`, or the empty text for a direct connection. The
// scheme's own variable comes before ALL_PROXY, the lower-case spelling before the upper-case
// one, and an empty variable counts as unset. NO_PROXY (same order) lists hosts that bypass it.
std::string proxy_for(std::string_view scheme, std::string_view host,
                      const EnvironmentLookup& environment = process_environment);

// NO_PROXY matching: "*" matches every host; an entry matches the host itself and, for names,
// every subdomain ("example.com" and ".example.com" both match "a.example.com").
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

}  // namespace zuno::http
