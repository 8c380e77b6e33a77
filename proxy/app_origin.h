#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuno {

// The origins the app's own pages are served from: the development server, and the scheme the
// packaged build serves its files under. Only these may read the proxy's responses from script,
// and a request from any other page is refused: the proxy attaches the user's token.
std::vector<std::string> app_page_origins();

bool is_app_page_origin(std::string_view origin);

}  // namespace zuno
