#pragma once

namespace zuno {

// The first steps of start-up, shared by every host: the soft descriptor limit raised to the hard
// one, the shared runtime, then the media proxy's listener spawned on it without waiting.
void start_core_services();

}  // namespace zuno
