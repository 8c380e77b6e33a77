#pragma once

#include <memory>
#include <vector>

#include "shell/plugin.h"

namespace zuno::shell {

// The plug-ins the window host always provides: "app", "window" and "webview", which answer
// questions about the application, its window and its web view.
std::vector<std::unique_ptr<Plugin>> builtin_plugins();

}  // namespace zuno::shell
