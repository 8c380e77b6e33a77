#include "shell/app_scheme.h"

#include <string>

#include "base/app_origin.h"
#include "shell/app_context.h"
#include "shell/glib_holders.h"
#include "shell/web_content_recovery.h"

namespace zuno::shell {
namespace {

// What the scheme's handler serves from; the web context owns it.
struct ServedAssets {
  std::span<const FrontendAsset> assets;
  std::string_view entry_page;
  std::string view_stopped_html;
};

void finish_with_text(WebKitURISchemeRequest* request, const std::string& text) {
  // The request's stream outlives this call: it keeps a copy of the text.
  auto bytes = adopt(g_bytes_new(text.data(), text.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(text.size()),
                                   "text/html");
}

void finish_not_found(WebKitURISchemeRequest* request, std::string_view path) {
  OwnedError error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s is not in this build",
                               static_cast<int>(path.size()), path.data()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const ServedAssets*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (names_shell_page(uri ? uri : "")) {
    const char* shell_path = webkit_uri_scheme_request_get_path(request);
    if (shell_path && shell_path == view_stopped_path) {
      finish_with_text(request, served->view_stopped_html);
    } else {
      finish_not_found(request, shell_path ? shell_path : "");
    }
    return;
  }
  const char* request_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = asset_path(request_path ? request_path : "", served->entry_page);
  if (const FrontendAsset* asset = find_asset(served->assets, path)) {
    // The bytes are static: the stream borrows them.
    auto stream =
        adopt(g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr));
    std::string mime(asset->mime_type);
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(asset->data.size()),
                                     mime.c_str());
    return;
  }
  finish_not_found(request, path);
}

}  // namespace

std::string_view asset_path(std::string_view request_path, std::string_view entry_page) {
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  return request_path.empty() ? entry_page : request_path;
}

const FrontendAsset* find_asset(std::span<const FrontendAsset> assets, std::string_view path) {
  for (const FrontendAsset& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool names_shell_page(std::string_view uri) {
  return url_origin(uri) == std::string(app_scheme) + "://" + std::string(view_stopped_host);
}

void serve_app_scheme(std::span<const FrontendAsset> assets, std::string_view entry_page,
                      std::string view_stopped_html) {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      web, app_scheme, &serve_request,
      new ServedAssets{assets, entry_page, std::move(view_stopped_html)},
      [](gpointer data) { delete static_cast<ServedAssets*>(data); });
  if (assets.empty()) return;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
}

}  // namespace zuno::shell
