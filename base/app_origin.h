#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuno {

// The app's own URI scheme of a packaged build; its pages have the origin "zuno://localhost".
inline constexpr const char* app_scheme = "zuno";

// Where a development build loads its pages from: "http://" the development server's host and
// its port 1420.
std::string dev_server_origin();

// The origin of a packaged build's pages, served on the app's own scheme.
std::string packaged_page_origin();

// The origins the app's own pages are served from: the development server, and the scheme the
// packaged build serves its files under. Only these may read the proxy's responses from script,
// and a request from any other page is refused: the proxy attaches the user's token.
std::vector<std::string> app_page_origins();

bool is_app_page_origin(std::string_view origin);

// "scheme://host[:port]" of an absolute URL, the port only when it is not the scheme's
// default; empty when the URL has no authority.
std::string url_origin(std::string_view url);

}  // namespace zuno
