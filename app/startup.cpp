/*
 * Creates the shared runtime, whose worker threads start with it.
 */
#include "app/startup.h"

#include "app/runtime.h"

namespace zuno {

void start_core_services() { runtime(); }

}  // namespace zuno
