#pragma once

#include "shell/app_context.h"

namespace zuno {

// The compiled-in configuration. Large enough (the icon, the table) that start-up builds it on a
// thread of its own with a big stack rather than on the main thread.
AppContext generate_context(FrontendMode mode);

// The 32 x 32 default window icon: opaque, white with grey, drawn here.
RgbaIcon default_window_icon();

}  // namespace zuno
