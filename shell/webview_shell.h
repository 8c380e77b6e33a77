#pragma once

// The window host on WebKitGTK 4.1 (GTK 3): a small application shell that creates the window
// and web view the configuration describes, carries the page's command calls to a handler, checks
// calls to its built-in plug-ins against the resolved permission table, and runs the GTK loop.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "app/result.h"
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

// The link-opener plug-in ("opener"): its page script and open_url through the system's
// handler.
std::unique_ptr<Plugin> link_opener();

// The built-in plug-ins the application registers itself ("app", "window", "webview", ...).
std::vector<std::unique_ptr<Plugin>> builtin_plugins();

// Takes every call that is not addressed to a plug-in; false: not one of its commands.
using CommandHandler = std::function<bool(CommandCall)>;

// A file compiled into a packaged build.
struct FrontendAsset {
  std::string_view path;
  std::string_view mime_type;
  std::span<const unsigned char> data;
};

class Application {
 public:
  virtual ~Application() = default;
  // Hands the calling (main) thread to the GTK loop. The process ends when the loop does; in a
  // second launch, once the running instance has been asked to bring its window to the front.
  [[noreturn]] virtual void run() = 0;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  // The files served on the app's own scheme when the context asks for a packaged frontend.
  Builder& frontend_assets(std::span<const FrontendAsset> assets);
  // Creates the GTK application; fails off the main thread, on a second call, or when GTK
  // cannot start (no display, for one). The error describes the cause.
  Result<std::unique_ptr<Application>, std::string> build(AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  std::span<const FrontendAsset> assets_;
};

}  // namespace zuno::shell
