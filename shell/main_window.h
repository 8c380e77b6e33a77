#pragma once

// The main window: the GTK window and the web view in it, as the configuration describes them.

#include <optional>
#include <string>

#include "shell/app_context.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace zuno::shell {

struct MainWindow {
  GtkWindow* window;
  WebKitWebView* view;
};

// Creates the main window of `app` as `config` describes it, with the context's icon and a web
// view that runs `content`'s scripts and message handlers and never opens another browsing
// context. Nothing is loaded or shown yet. GTK owns both widgets.
MainWindow create_main_window(GtkApplication* app, const WindowConfig& config,
                              const AppContext& context, WebKitUserContentManager* content);

// The address the main window's page loads from: the window's page on the app's own scheme in a
// packaged build, the development server otherwise.
std::string front_page_uri(const AppContext& context, const WindowConfig& config);

// The size limits the window's geometry hints carry. A limit counts only when its width is set;
// a missing height then leaves that side open.
struct SizeLimit {
  int width;
  int height;
};
struct SizeLimits {
  std::optional<SizeLimit> min;
  std::optional<SizeLimit> max;
};
SizeLimits size_limits(const WindowConfig& config);

}  // namespace zuno::shell
