#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_origin.h"
#include "commands/command_call.h"

namespace zuno {

// Where the main window's page comes from.
enum class FrontendMode {
  // The development server on the developer's machine.
  dev_server,
  // The frontend directory's files, compiled into the program and served on the app's own
  // URI scheme.
  packaged,
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
};

struct FrontendSource {
  FrontendMode mode = FrontendMode::dev_server;
  std::string dev_url;
  // Relative to the directory of the project's configuration (the source tree's root).
  std::string frontend_dir;
  std::string entry_page;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool drag_drop_enabled = true;
  std::optional<std::string> background_color;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> parent;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool custom_headers = false;
  bool isolation = false;
  bool inject_plugin_api = false;
};

struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The permission set already resolved: the plug-in commands the main window's page may call.
struct ResolvedPermissions {
  // "plugin:NAME|COMMAND", sorted.
  std::vector<std::string> allowed_commands;
  std::string window_pattern;
  std::string page_origin;
  // The opener's URL scope, shared by all its commands.
  std::vector<std::string> opener_url_patterns;
};

// The whole configuration the window host is built from.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  FrontendSource source;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::vector<std::string> bundle_icons;
  RgbaIcon default_window_icon;
  Json plugins;
  ResolvedPermissions permissions;
};

}  // namespace zuno
