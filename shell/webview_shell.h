#pragma once

// The window host on WebKitGTK 4.1 (GTK 3): a small application shell that creates the window
// and web view the configuration describes, carries the page's command calls to a handler, checks
// calls to its plug-ins against the resolved permission table, and runs the GTK loop.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app_context.h"
#include "shell/app_scheme.h"
#include "shell/page_call_bridge.h"
#include "shell/plugin.h"

namespace zuno::shell {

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
  // Creates the GTK application with the built-in plug-ins after the registered ones; fails off
  // the main thread, on a second call, or when GTK cannot start (no display, for one). The error
  // describes the cause.
  Result<std::unique_ptr<Application>, std::string> build(AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  std::span<const FrontendAsset> assets_;
};

}  // namespace zuno::shell
