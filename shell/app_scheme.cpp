#include "shell/app_scheme.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "base/app_origin.h"
#include "shell/app_context.h"
#include "shell/call_bytes.h"
#include "shell/glib_holders.h"
#include "shell/main_thread.h"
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

// A piece of a call's bytes being copied out of the request's body into its place. The copy of
// a large piece takes milliseconds, so it runs on a GLib worker thread; the request itself is
// only touched on the main thread, before and after, and the piece's place is the worker's
// alone meanwhile (the bytes handed it out once).
struct CallBytesRead {
  CallBytesAddress address;
  Owned<GInputStream> body;
  // Let go of on the worker once the piece is written: should the upload have ended meanwhile,
  // the last reference, and with it the unmapping of the whole file, is not the main thread's.
  std::shared_ptr<ArrivingBytes> bytes;
  std::span<std::uint8_t> place;
  bool complete = false;
};

void read_call_bytes(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* read = static_cast<CallBytesRead*>(data);
  gsize got = 0;
  bool ok = g_input_stream_read_all(read->body.get(), read->place.data(), read->place.size(), &got,
                                    nullptr, nullptr);
  // One byte more is asked for, to notice a piece that runs past its place.
  std::uint8_t beyond = 0;
  gsize extra = 0;
  ok = ok && got == read->place.size() &&
       g_input_stream_read_all(read->body.get(), &beyond, 1, &extra, nullptr, nullptr) &&
       extra == 0;
  read->complete = ok;
  if (ok) read->bytes->finish_piece(read->address.offset);
  trace_call_bytes(ok ? "written" : "unreadable", read->address.id, read->address.offset);
  read->bytes.reset();
  g_task_return_boolean(task, TRUE);
}

void call_bytes_read(GObject*, GAsyncResult* result, gpointer data) {
  auto request = adopt(static_cast<WebKitURISchemeRequest*>(data));
  auto* read = static_cast<CallBytesRead*>(g_task_get_task_data(G_TASK(result)));
  // WebKit's stream is given back here, on the main thread: the task, and what it holds, may
  // be finalised on the worker thread.
  read->body.reset();
  if (!read->complete) {
    call_bytes_store().fail(read->address.id);
    finish_call_bytes_error(request.get(), "the piece could not be read or is not its length");
    return;
  }
  call_bytes_store().piece_written(read->address.id);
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
  trace_call_bytes("received", address->id, address->offset);
  auto bytes =
      call_bytes_store().bytes_for_piece(*address, webkit_uri_scheme_request_get_web_view(request));
  watch_call_bytes();
  auto place = bytes ? bytes->start_piece(address->offset) : std::nullopt;
  if (!place) {
    finish_call_bytes_error(request, "no piece of these bytes is awaited there");
    return;
  }
  auto* read = new CallBytesRead{std::move(*address), Owned<GInputStream>(), std::move(bytes),
                                 *place, false};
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

void watch_call_bytes() {
  // Runs while the store holds anything: claimed bytes whose pieces stop coming fail within a
  // second or so of being overdue, which ends their upload.
  static bool watching = false;
  if (watching || call_bytes_store().entries() == 0) return;
  watching = true;
  g_timeout_add_seconds(
      1,
      [](gpointer) -> gboolean {
        call_bytes_store().expire();
        if (call_bytes_store().entries() > 0) return G_SOURCE_CONTINUE;
        watching = false;
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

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
