// The process entry: start_app, then the start-up sequence and the GTK loop.

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "app/context.h"
#include "app/frontend_assets.h"
#include "app/stack_thread.h"
#include "base/fatal.h"
#include "base/runtime.h"
#include "commands/registry.h"
#include "proxy/startup.h"
#include "shell/link_opener.h"
#include "shell/system_log.h"
#include "shell/webview_shell.h"

#ifndef ZUNO_PACKAGED_FRONTEND
#define ZUNO_PACKAGED_FRONTEND 0
#endif

namespace {

constexpr std::size_t context_thread_stack = 8388608;  // 8 MiB

void run() {
  // Spawns the media proxy's listener before anything else, without waiting for it. Only this
  // process and the web view's helpers, which it starts, may use the proxy.
  zuno::start_core_services(zuno::process_tree_peers(::getpid()));

  zuno::shell::Builder builder;
  builder.plugin(zuno::shell::link_opener());
  builder.invoke_handler(
      [](zuno::CommandCall call) { return zuno::dispatch_command(std::move(call)); });
  builder.frontend_assets(zuno::frontend_assets());

  constexpr zuno::FrontendMode mode =
      ZUNO_PACKAGED_FRONTEND ? zuno::FrontendMode::packaged : zuno::FrontendMode::dev_server;
  std::optional<zuno::AppContext> context;
  auto created = zuno::run_on_thread_with_stack(context_thread_stack, "create-gen-ctx", [&] {
    // An exception must not leave the thread: it would end the process without a message.
    try {
      context.emplace(zuno::generate_context(mode));
    } catch (...) {
      zuno::fatal("unable to build the application context: " +
                  zuno::describe_exception(std::current_exception()));
    }
  });
  if (!created) {
    zuno::fatal(std::string("unable to create thread with 8MiB stack: ") +
                std::strerror(created.error()));
  }

  auto app = builder.build(std::move(*context));
  if (!app) zuno::fatal("error while running application: " + app.error());
  app.value()->run();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void start_app() {
  zuno::end_fatally_on_terminate("error while running application: ");
  zuno::redirect_std_streams_to_syslog("zuno-messenger");
  // Nothing may leave this C entry point by unwinding.
  try {
    run();
  } catch (...) {
    zuno::fatal("error while running application: " +
                zuno::describe_exception(std::current_exception()));
  }
}

int main() {
  start_app();
  return 0;
}
