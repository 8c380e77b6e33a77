/*
 * Answers the page's questions about the app, its window and its web view with JSON. A plugin
 * compares the command with the names it knows, reads the answer from the WindowHost it is handed
 * or from GTK, and returns nullopt for a command that is not its own. The plugins keep no state,
 * so answers reflect the moment of the call and calls need no order. They ignore the call's
 * arguments, and because they use GTK directly they must run on its main thread.
 */
#include "shell/builtin_plugins.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/build_settings.h"

namespace zuno::shell {
namespace {

using Answer = Result<Json, std::string>;

// Sizes and positions are reported in physical pixels, as a native window API would.
Json physical_size(int width, int height, int scale) {
  // GTK measures in logical pixels and its scale factor is a whole number: 800 by 600 at scale 2
  // is reported as 1600 by 1200.
  return {{"width", width * scale}, {"height", height * scale}};
}
Json physical_position(int x, int y, int scale) {
  return {{"x", x * scale}, {"y", y * scale}};
}

// Uses the monitor's own scale factor, which can differ from that of the window asking. A null
// monitor becomes JSON null, and so does a missing model name, since a string can't be built from
// a null pointer.
Json monitor_record(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", physical_size(area.width, area.height, scale)},
          {"position", physical_position(area.x, area.y, scale)},
          {"scaleFactor", scale}};
}

// A window that is not realized has no GdkWindow yet. It then counts as having no state flags, so
// the minimized, fullscreen and always-on-top questions answer false.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  PluginAnswer call(std::string_view command, const Json&, WindowHost& host) override {
    if (command == "name") return Answer(Json(host.context.product_name));
    if (command == "version") return Answer(Json(host.context.version));
    if (command == "identifier") return Answer(Json(host.context.identifier));
    if (command == "shell_version") return Answer(Json(ZUNO_PRODUCT_VERSION));
    if (command == "supports_multiple_windows") return Answer(Json(false));
    return std::nullopt;
  }
};

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  PluginAnswer call(std::string_view command, const Json&, WindowHost& host) override {
    GtkWindow* window = host.window;
    GtkWidget* widget = GTK_WIDGET(window);
    int scale = gtk_widget_get_scale_factor(widget);
    // Read afresh on each call, like the scale above, because the user or the window manager can
    // change both at any time.
    GdkWindowState state = window_state(window);
    if (command == "title") {
      const char* title = gtk_window_get_title(window);
      return Answer(Json(title ? title : ""));
    }
    if (command == "inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      return Answer(physical_size(width, height, scale));
    }
    if (command == "outer_size") {
      GdkWindow* gdk = gtk_widget_get_window(widget);
      // Zeroed, so that a window without a GdkWindow reports an outer size of 0 by 0 instead of
      // stray values. Unlike inner_size, the extents include the window manager's frame.
      GdkRectangle frame{};
      if (gdk) gdk_window_get_frame_extents(gdk, &frame);
      return Answer(physical_size(frame.width, frame.height, scale));
    }
    if (command == "inner_position") {
      int x = 0, y = 0;
      if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_get_origin(gdk, &x, &y);
      return Answer(physical_position(x, y, scale));
    }
    if (command == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(window, &x, &y);
      return Answer(physical_position(x, y, scale));
    }
    if (command == "scale_factor") return Answer(Json(scale));
    if (command == "is_visible") return Answer(Json(bool(gtk_widget_get_visible(widget))));
    if (command == "is_focused") return Answer(Json(bool(gtk_window_is_active(window))));
    if (command == "is_maximized") return Answer(Json(bool(gtk_window_is_maximized(window))));
    if (command == "is_minimized") return Answer(Json(bool(state & GDK_WINDOW_STATE_ICONIFIED)));
    if (command == "is_fullscreen") {
      return Answer(Json(bool(state & GDK_WINDOW_STATE_FULLSCREEN)));
    }
    if (command == "is_always_on_top") return Answer(Json(bool(state & GDK_WINDOW_STATE_ABOVE)));
    // GTK has no separate setting for maximizing, so both questions get the resizable flag.
    if (command == "is_resizable" || command == "is_maximizable") {
      return Answer(Json(bool(gtk_window_get_resizable(window))));
    }
    if (command == "is_minimizable") return Answer(Json(true));
    if (command == "is_closable") return Answer(Json(bool(gtk_window_get_deletable(window))));
    if (command == "is_decorated") return Answer(Json(bool(gtk_window_get_decorated(window))));
    if (command == "is_enabled") return Answer(Json(bool(gtk_widget_get_sensitive(widget))));
    if (command == "theme") {
      // Must be a gboolean: g_object_get writes an int-sized value through the pointer, which
      // would overrun a C++ bool. The setting is the application's preference for a dark variant,
      // not a look at the theme's actual colours.
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return Answer(Json(dark ? "dark" : "light"));
    }
    if (command == "get_all_windows") return Answer(Json::array({std::string(host.label)}));
    if (command == "internal_toggle_maximize") {
      // Maximizing is only a request to the window manager. The null answer doesn't wait for it,
      // so is_maximized asked straight afterwards may still give the old state.
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return Answer(Json(nullptr));
    }
    if (command == "current_monitor" || command == "primary_monitor") {
      GdkDisplay* display = gtk_widget_get_display(widget);
      GdkWindow* gdk = gtk_widget_get_window(widget);
      GdkMonitor* monitor = command == "primary_monitor" || !gdk
                                ? gdk_display_get_primary_monitor(display)
                                : gdk_display_get_monitor_at_window(display, gdk);
      // A display need not have a primary monitor, so the first one stands in. With no monitors at
      // all this stays null, and monitor_record answers JSON null.
      if (!monitor) monitor = gdk_display_get_monitor(display, 0);
      return Answer(monitor_record(monitor));
    }
    if (command == "available_monitors") {
      GdkDisplay* display = gtk_widget_get_display(widget);
      Json monitors = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        monitors.push_back(monitor_record(gdk_display_get_monitor(display, i)));
      }
      return Answer(std::move(monitors));
    }
    return std::nullopt;
  }
};

class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  PluginAnswer call(std::string_view command, const Json&, WindowHost& host) override {
    GtkWidget* view = GTK_WIDGET(host.view);
    int scale = gtk_widget_get_scale_factor(view);
    GtkAllocation area;
    gtk_widget_get_allocation(view, &area);
    if (command == "webview_size") return Answer(physical_size(area.width, area.height, scale));
    // The allocation is relative to the surrounding GDK window, so this is a place inside the
    // window, not on the screen.
    if (command == "webview_position") return Answer(physical_position(area.x, area.y, scale));
    if (command == "get_all_webviews") {
      // An array of one object; the window and its only view share one label.
      return Answer(Json::array(
          {{{"label", std::string(host.label)}, {"windowLabel", std::string(host.label)}}}));
    }
    return std::nullopt;
  }
};

}  // namespace

// The caller owns the plugins. Their names differ, so a name picks out one plugin whatever the
// order here.
std::vector<std::unique_ptr<Plugin>> builtin_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<AppPlugin>());
  plugins.push_back(std::make_unique<WindowPlugin>());
  plugins.push_back(std::make_unique<WebviewPlugin>());
  return plugins;
}

}  // namespace zuno::shell
