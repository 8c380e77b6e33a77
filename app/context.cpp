/*
 * Builds the compiled-in configuration for one frontend mode: product identity, page source, the
 * main window, icons, updater settings and permissions. generate_context fills these in turn,
 * drawing the window icon pixel by pixel and having the per-plug-in command table flattened into
 * one sorted list. The mode reaches the permissions as well as the page source, because the page
 * origin they carry differs between packaged and development builds. The only state kept between
 * calls is the constant command table.
 */
#include "app/context.h"

#include <algorithm>

#include "base/build_settings.h"

namespace zuno {
namespace {

// The core plug-ins' default sets and the opener's, resolved. Kept as one list per plug-in so a
// review can hold it against the grant.
struct PluginGrant {
  const char* plugin;
  std::vector<const char*> commands;
};

// Built on the first call and kept from then on, so the returned reference stays valid. Command
// names are bare here; resolve_permissions adds the plug-in prefix.
const std::vector<PluginGrant>& granted_commands() {
  static const std::vector<PluginGrant> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory", "resolve_external_bin"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
        "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible", "show_menu"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  return grants;
}

ResolvedPermissions resolve_permissions(std::string page_origin) {
  ResolvedPermissions resolved;
  for (const PluginGrant& grant : granted_commands()) {
    for (const char* command : grant.commands) {
      // For example, "emit" under "event" becomes "plugin:event|emit".
      resolved.allowed_commands.push_back(std::string("plugin:") + grant.plugin + "|" + command);
    }
  }
  // Sorting the full strings makes the result independent of the order of the table above.
  std::sort(resolved.allowed_commands.begin(), resolved.allowed_commands.end());
  // The same text as the label generate_context gives its one window; keep the two in step.
  resolved.window_pattern = "main";
  resolved.page_origin = std::move(page_origin);
  resolved.opener_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  return resolved;
}

}  // namespace

RgbaIcon default_window_icon() {
  constexpr std::uint32_t size = 32;
  // Four bytes per pixel, 4096 in all, starting as zeros; the loops below visit every pixel, so
  // none stays transparent.
  RgbaIcon icon{size, size, std::vector<std::uint8_t>(size * size * 4)};
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t grey) {
    // Rows are stored top to bottom without padding: x = 1, y = 2 starts at byte (2 * 32 + 1) * 4
    // = 260.
    std::uint8_t* pixel = &icon.rgba[(y * size + x) * 4];
    pixel[0] = pixel[1] = pixel[2] = grey;
    pixel[3] = 255;
  };
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // A speech bubble in light grey on white, with a thin grey frame.
      double dx = (static_cast<double>(x) - 15.5) / 12.0;
      double dy = (static_cast<double>(y) - 13.5) / 8.5;
      // Inside an ellipse centred on (15.5, 13.5) with radii 12 and 8.5: in row 13, x = 4 gives
      // about 0.92 and is in, x = 3 gives about 1.09 and is out.
      bool bubble = dx * dx + dy * dy <= 1.0;
      // A triangle that narrows downwards: row 20 covers x from 8 to 15, row 27 only x = 8.
      bool tail = y >= 20 && y <= 27 && x >= 8 && x <= 8 + (27 - y);
      bool frame = x == 0 || y == 0 || x == size - 1 || y == size - 1;
      std::uint8_t grey = 255;
      // A later match overwrites an earlier one, so the darker text lines must come after the
      // bubble they lie on.
      if (frame) grey = 200;
      if (bubble || tail) grey = 190;
      if (bubble && (y == 11 || y == 15) && x >= 9 && x <= 22) grey = 150;
      put(x, y, grey);
    }
  }
  return icon;
}

AppContext generate_context(FrontendMode mode) {
  AppContext context;
  context.product_name = "Zuno Messenger";
  context.version = ZUNO_PRODUCT_VERSION;
  context.identifier = ZUNO_APP_IDENTIFIER;
  // The package carries a version of its own, 0.1.0, which does not follow the product version set
  // above.
  context.package = {"Zuno Messenger", {0, 1, 0}, "you", "An application"};
  context.source.mode = mode;
  context.source.dev_url = dev_server_origin() + "/";
  context.source.frontend_dir = "../dist";
  context.source.entry_page = "index.html";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Zuno Messenger";
  main.width = 1200;
  main.height = 780;
  main.min_width = 820;
  main.min_height = 560;
  context.windows.push_back(std::move(main));

  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.default_window_icon = default_window_icon();
  context.plugins = Json::object();
  context.plugins["updater"] = {
      {"endpoints", Json::array({ZUNO_SERVICE_ORIGIN "/releases/messenger-latest.json"})},
      {"pubkey", ZUNO_UPDATER_PUBKEY}};

  // Must follow the same mode as context.source, or the permissions would name an origin the pages
  // are not loaded from.
  context.permissions = resolve_permissions(mode == FrontendMode::packaged ? packaged_page_origin()
                                                                           : dev_server_origin());
  return context;
}

}  // namespace zuno
