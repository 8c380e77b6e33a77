#include "shell/app_scheme.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "base/app_origin.h"
#include "shell/app_context.h"
#include "shell/call_bytes.h"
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

void finish_call_bytes_error(WebKitURISchemeRequest* request, const char* reason) {
  OwnedError error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, reason));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// A piece of a call's bytes being copied out of the request's body and appended to the bytes
// before it. The copy of a large piece takes milliseconds, so it runs on a GLib worker thread;
// the request itself is only touched on the main thread, before and after, and the bytes are
// the worker's alone meanwhile (the store has lent them out).
struct CallBytesRead {
  CallBytesAddress address;
  Owned<GInputStream> body;
  std::vector<std::uint8_t> bytes;
  bool complete = false;
};

void read_call_bytes(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* read = static_cast<CallBytesRead*>(data);
  constexpr std::size_t chunk = std::size_t{1} << 20;
  const std::size_t total = read->address.total;
  // Only the capacity is taken up front, which costs address space but no memory: the pages
  // are touched as the pieces fill them, so a post that announces more than it sends costs
  // little.
  if (read->bytes.capacity() < total) {
    try {
      read->bytes.reserve(total);
    } catch (const std::bad_alloc&) {
      g_task_return_boolean(task, TRUE);
      return;
    }
  }
  bool failed = false;
  while (!failed && read->bytes.size() <= total) {
    std::size_t filled = read->bytes.size();
    // One byte beyond the announced total is asked for, to notice bytes that run past it.
    std::size_t want = std::min(chunk, total - filled + 1);
    read->bytes.resize(filled + want);
    gsize got = 0;
    failed = !g_input_stream_read_all(read->body.get(), read->bytes.data() + filled, want, &got,
                                      nullptr, nullptr);
    read->bytes.resize(filled + got);
    if (got < want) break;  // the end of the piece
  }
  read->complete = !failed && read->bytes.size() <= total;
  g_task_return_boolean(task, TRUE);
}

void call_bytes_read(GObject*, GAsyncResult* result, gpointer data) {
  auto request = adopt(static_cast<WebKitURISchemeRequest*>(data));
  auto* read = static_cast<CallBytesRead*>(g_task_get_task_data(G_TASK(result)));
  // WebKit's stream is given back here, on the main thread: the task, and what it holds, may
  // be finalised on the worker thread.
  read->body.reset();
  if (!read->complete) {
    call_bytes_store().drop(read->address.id);
    finish_call_bytes_error(request.get(), "the piece could not be read or runs past the total");
    return;
  }
  if (!call_bytes_store().give_back(read->address.id, std::move(read->bytes))) {
    finish_call_bytes_error(request.get(), "the piece runs past the total");
    return;
  }
  auto empty = adopt(g_memory_input_stream_new());
  webkit_uri_scheme_request_finish(request.get(), empty.get(), 0, "text/plain");
}

void receive_call_bytes(WebKitURISchemeRequest* request, const char* path) {
  auto address = parse_call_bytes_path(path);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!address || !method || std::string_view(method) != "POST") {
    finish_not_found(request, path);
    return;
  }
  auto so_far = call_bytes_store().lend(*address, webkit_uri_scheme_request_get_web_view(request));
  if (!so_far) {
    finish_call_bytes_error(request, "the piece does not follow on from the bytes before it");
    return;
  }
  auto* read = new CallBytesRead{std::move(*address), Owned<GInputStream>(),
                                 std::move(so_far).value(), false};
  read->body = adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!read->body) read->body = adopt(g_memory_input_stream_new());
  auto task = adopt(g_task_new(nullptr, nullptr, &call_bytes_read, g_object_ref(request)));
  g_task_set_task_data(task.get(), read,
                       [](gpointer data) { delete static_cast<CallBytesRead*>(data); });
  g_task_run_in_thread(task.get(), &read_call_bytes);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const ServedAssets*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (names_shell_page(uri ? uri : "")) {
    const char* shell_path = webkit_uri_scheme_request_get_path(request);
    if (shell_path && std::string_view(shell_path).starts_with(call_bytes_path_prefix)) {
      receive_call_bytes(request, shell_path);
      return;
    }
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
