#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "http/http_client.h"
#include "http/url.h"

namespace zuno::http {

inline constexpr int max_redirects = 10;

// A head we follow instead of handing it to the caller: 301, 302, 303, 307 or 308 that names a
// Location.
bool is_followed_redirect(long status, bool has_location);

// Where the redirect head `headers` of the hop to `current` points: its Location resolved
// against the address that answered, as the web interface's fetch() would, or the failure.
Result<Url, Error> resolve_location(const Url& current, const std::vector<Header>& headers);

// Turns `request` (the hop to `from` that got `status` with a Location resolving to `location`,
// after `redirects_done` earlier redirects) into the next hop, and returns where it goes. 301,
// 302 and 303 turn any method but GET and HEAD into a GET without body or content headers; a hop
// to another origin (scheme, host and effective port) loses Authorization and Cookie. Fails,
// leaving `request` unchanged, on the eleventh redirect or a location that did not resolve.
Result<Url, Error> next_hop(Request& request, const Url& from, long status,
                            const Result<Url, Error>& location, int redirects_done);

}  // namespace zuno::http
