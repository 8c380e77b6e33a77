#pragma once

// Keeps the main window's page alive across failures of the web view's content process: one
// that ends (a crash, the kernel's OOM killer, WebKit's memory limit) is replaced by loading the
// page again, unless it keeps ending; a page that stops answering gets a dialog of the window
// that offers to wait or to reload. Everything that happens goes to standard error, which the app
// sends to the system log.

#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zuno::shell {

// Watches `view` (in `window`) for as long as the view lives. `front_page` is loaded when the
// page that ended is not one of the app's own.
void watch_web_content(GtkWindow* window, WebKitWebView* view, std::string front_page);

// How long the page stays unanswering before the dialog shows, and again after "Wait".
inline constexpr unsigned unresponsive_seconds_before_dialog = 3;

}  // namespace zuno::shell
