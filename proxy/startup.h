#pragma once

#include "proxy/peer_check.h"

namespace zuno {

// The first steps of start-up, shared by every host: the soft descriptor limit raised to the hard
// one, the shared runtime, then the media proxy's listener spawned on it without waiting.
// `proxy_peers` decides who may use the proxy; empty, everyone.
void start_core_services(PeerCheck proxy_peers);

}  // namespace zuno
