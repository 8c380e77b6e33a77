#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/http_client.h"

namespace zuno::http {

inline constexpr int max_redirects = 10;

// Scheme, host and port of an absolute URL, as libcurl parses it.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// The origin of an http or https URL with a host; the reason otherwise.
Result<Origin, std::string> parse_origin(const std::string& url);

// A head we follow instead of handing it to the caller: 301, 302, 303, 307 or 308 that names a
// Location.
bool is_followed_redirect(long status, bool has_location);

// Where the redirect head `headers` of the hop to `current` points: its Location resolved
// against the address that answered, as the web interface's fetch() would, or the failure.
Result<std::string, Error> resolve_location(const std::string& current,
                                            const std::vector<Header>& headers);

// Turns `request` (the hop that got `status` with a Location resolving to `location`, after
// `redirects_done` earlier redirects, sent to `from`) into the next hop and returns the new
// origin. 301, 302 and 303 turn any method but GET and HEAD into a GET without body or content
// headers; a hop to another origin loses Authorization and Cookie. Fails, leaving `request`
// unchanged, on the eleventh redirect or a location that did not resolve to an http(s) URL.
Result<Origin, Error> next_hop(Request& request, const Origin& from, long status,
                               const Result<std::string, Error>& location, int redirects_done);

}  // namespace zuno::http
