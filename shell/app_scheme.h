#pragma once

// The app's own URI scheme, on which a packaged build serves the frontend files compiled into it
// and every build serves the shell's own pages.

#include <span>
#include <string>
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

// Whether `uri` names a page of the shell itself (on the app's scheme, host "shell") rather
// than a file of the frontend.
bool names_shell_page(std::string_view uri);

// Keeps the store of call bytes (shell/call_bytes.h) expiring its entries on the main loop while
// it holds any; called whenever something may have been added to it.
void watch_call_bytes();

// Serves the app's scheme to every web view of the default web context: the shell's own pages
// (`view_stopped_html` at the error page's address) in every build, and in a packaged build
// (`assets` not empty) the frontend's files, with the scheme then also treated as one that may
// make cross-origin requests. `assets` and `entry_page` must live as long as the process.
void serve_app_scheme(std::span<const FrontendAsset> assets, std::string_view entry_page,
                      std::string view_stopped_html);

}  // namespace zuno::shell
