#pragma once

#include <span>

#include "shell/app_scheme.h"

namespace zuno {

// The frontend directory's files compiled into a packaged build; empty in a development build.
// Defined in a source file that the build generates.
std::span<const shell::FrontendAsset> frontend_assets();

}  // namespace zuno
