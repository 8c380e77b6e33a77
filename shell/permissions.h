#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_context.h"

namespace zuno {

// "plugin:NAME|COMMAND" split into its two names; nothing for any other call name.
struct PluginCommand {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// A glob where '*' stands for any run of characters, '?' for one.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether an address lies in the opener's URL scope. The scheme is compared in lower case, as a
// URL parser would normalise it.
bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url);

// Where a plug-in call comes from, as the window host sees it.
struct CallSource {
  std::string_view window_label;
  std::string_view page_origin;
};

// Checks that a call comes from a page of the app's own origin; every call, the shell's own
// commands included, must. The error names the call and the origin it came from.
Result<Done, std::string> check_page_origin(const ResolvedPermissions& permissions,
                                            std::string_view name, std::string_view page_origin);

// Checks one call to a built-in plug-in command: the name must be in the table, the window must
// match the label pattern and the page must be of the app's own origin; open_url's address must
// also be in the opener's scope (`url` is empty for other commands). The error is the text the
// page's call is rejected with.
Result<Done, std::string> check_plugin_call(const ResolvedPermissions& permissions,
                                            std::string_view name, const CallSource& source,
                                            std::string_view url);

}  // namespace zuno
