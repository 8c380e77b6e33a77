#pragma once

// The app's own URI scheme, on which a packaged build serves the frontend files compiled into it.

#include <span>
#include <string_view>

namespace zuno::shell {

// A file compiled into a packaged build.
struct FrontendAsset {
  std::string_view path;
  std::string_view mime_type;
  std::span<const unsigned char> data;
};

// The asset path a request names: leading slashes do not count, and the bare root is the entry
// page.
std::string_view asset_path(std::string_view request_path, std::string_view entry_page);

// The asset at `path`; null when the build has no such file.
const FrontendAsset* find_asset(std::span<const FrontendAsset> assets, std::string_view path);

// Serves `assets` on the app's scheme to every web view of the default web context, which also
// treats the scheme as one that may make cross-origin requests. `assets` and `entry_page` must
// live as long as the process.
void serve_app_scheme(std::span<const FrontendAsset> assets, std::string_view entry_page);

}  // namespace zuno::shell
