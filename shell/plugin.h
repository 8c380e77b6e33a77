#pragma once

// The window host's plug-ins: named groups of commands the page reaches as
// "plugin:NAME|COMMAND", each call checked against the resolved permission table first.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "base/result.h"
#include "commands/command_call.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zuno::shell {

// What a plug-in command sees of the window whose page called it.
struct WindowHost {
  std::string_view label;
  GtkWindow* window;
  WebKitWebView* view;
  const AppContext& context;
};

// A plug-in's answer: a value, an error text, or nothing when this build doesn't provide the
// command (the call is then rejected saying so).
using PluginAnswer = std::optional<Result<Json, std::string>>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Run at document start in the main window's top frame; empty for none.
  virtual std::string_view page_script() const { return {}; }
  // An allowed call, on the main thread. Plug-in commands are short and answer at once.
  virtual PluginAnswer call(std::string_view command, const Json& args, WindowHost& host) = 0;
};

}  // namespace zuno::shell
