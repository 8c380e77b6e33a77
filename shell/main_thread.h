#pragma once

#include <functional>

namespace zuno::shell {

// Whether the caller runs on the process's main thread, where the GTK loop runs.
bool is_main_thread();

// Runs `work` on the main thread: at once when called there, otherwise from an idle source of
// the default main context. WebKit objects may be touched there only (a reply sent from a worker
// thread crashed the web process), so `work` is also destroyed there, with whatever it holds.
void run_on_main_thread(std::function<void()> work);

}  // namespace zuno::shell
