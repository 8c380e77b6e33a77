/*
 * Spells the origins of the app's own pages, tests an origin against them, and reduces an absolute
 * URL to its origin.
 */
#include "base/app_origin.h"

#include <algorithm>

#include "base/build_settings.h"
#include "base/no_destructor.h"
#include "base/text.h"

namespace zuno {

std::string dev_server_origin() {
  return "http://" ZUNO_DEV_SERVER_HOST ":1420";
}

std::string packaged_page_origin() {
  // Spelt out: GCC 12 takes std::string(app_scheme) + "..." for an overflow (-Warray-bounds).
  constexpr std::string_view origin = "zuno://localhost";
  constexpr std::string_view scheme = app_scheme;
  // Stops the build if app_scheme changes without the literal above.
  static_assert(origin.substr(0, scheme.size()) == scheme &&
                origin.substr(scheme.size()) == "://localhost");
  return std::string(origin);
}

std::vector<std::string> app_page_origins() {
  return {dev_server_origin(), packaged_page_origin()};
}

bool is_app_page_origin(std::string_view origin) {
  static const NoDestructor<std::vector<std::string>> origins(app_page_origins());
  // An exact comparison: a different case or a trailing slash does not match.
  return std::find(origins->begin(), origins->end(), origin) != origins->end();
}

std::string url_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return {};
  std::string scheme = ascii_lowercase(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last '@', so that it is not taken for part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host(authority);
  std::string port;
  // A bracketed IPv6 literal keeps its colons.
  auto port_colon = host.rfind(':');
  // In "[::1]" a ']' follows the last colon, so there is no port; "[::1]:8080" splits into "[::1]"
  // and "8080".
  if (port_colon != std::string::npos && host.find(']', port_colon) == std::string::npos) {
    port = host.substr(port_colon + 1);
    host.resize(port_colon);
  }
  host = ascii_lowercase(host);
  if (host.empty()) return {};
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

}  // namespace zuno
