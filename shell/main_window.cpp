#include "shell/main_window.h"

#include "base/app_origin.h"
#include "shell/glib_holders.h"

namespace zuno::shell {
namespace {

void set_size_limits(GtkWindow* window, const WindowConfig& config) {
  SizeLimits limits = size_limits(config);
  GdkGeometry hints{};
  int mask = 0;
  if (limits.min) {
    hints.min_width = limits.min->width;
    hints.min_height = limits.min->height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (limits.max) {
    hints.max_width = limits.max->width;
    hints.max_height = limits.max->height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask)
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void set_icon(GtkWindow* window, const AppContext& context) {
  const RgbaIcon& icon = context.default_window_icon;
  // Borrows the context's bytes, which live as long as the application.
  auto pixbuf = adopt(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
  gtk_window_set_default_icon(pixbuf.get());
  // An installed app shows the icon theme's icon that its desktop entry names; a build run
  // from its build tree has none and shows the compiled-in one.
  const char* name = context.identifier.c_str();
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) {
    gtk_window_set_icon_name(window, name);
  } else {
    gtk_window_set_icon(window, pixbuf.get());
  }
}

// New browsing contexts never open inside the app: links that ask for one go to the system's
// handler through the link opener's page script, and anything else is dropped here.
gboolean ignore_new_window_action(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* create_no_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

}  // namespace

MainWindow create_main_window(GtkApplication* app, const WindowConfig& config,
                              const AppContext& context, WebKitUserContentManager* content) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  set_size_limits(window, config);
  set_icon(window, context);

  // The default context keeps WebKit's memory pressure settings: a limit of the machine's RAM
  // up to 3 GB, caches released from a third of it on, and no kill threshold. Killing the
  // process at a limit would lose what the page has not sent yet, for memory that is mostly
  // caches WebKit can drop; the kernel's OOM killer still ends a process that truly runs away,
  // and the content watch loads the page again then.
  //
  // Web content runs in WebKit's sandbox (bubblewrap: its own PID, network and mount namespaces,
  // a file system of system paths plus the few of the user's that WebKit binds itself, such as
  // fonts, caches and the sound server). Nothing is added to it: the app's own pages come from
  // memory on the app's scheme, service calls and uploads go through the app process, and files
  // the user picks reach the page through WebKit. Set before the first web process starts.
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "web-context", web_context, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(&ignore_new_window_action), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&create_no_web_view), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return MainWindow{window, view};
}

std::string front_page_uri(const AppContext& context, const WindowConfig& config) {
  return context.source.mode == FrontendMode::packaged ? packaged_page_origin() + "/" + config.url
                                                       : context.source.dev_url;
}

SizeLimits size_limits(const WindowConfig& config) {
  SizeLimits limits;
  if (config.min_width) {
    limits.min = SizeLimit{static_cast<int>(*config.min_width),
                           static_cast<int>(config.min_height.value_or(0))};
  }
  if (config.max_width) {
    limits.max = SizeLimit{static_cast<int>(*config.max_width),
                           static_cast<int>(config.max_height.value_or(G_MAXINT))};
  }
  return limits;
}

}  // namespace zuno::shell
