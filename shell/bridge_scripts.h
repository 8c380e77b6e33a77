#pragma once

// The page's way to the shell: the script message handler, reached from the bridge's own script
// world, and the scripts that relay the app's own frames' calls to it.

#include <string>
#include <string_view>

namespace zuno {

// The name under which the page reaches the shell: window.webkit.messageHandlers.zuno.
inline constexpr const char* bridge_handler_name = "zuno";

// The script world the handler is registered in: no page script runs there, so no page script
// can reach the handler directly.
inline constexpr const char* bridge_world_name = "zuno-bridge";

// Run at document start in every frame, in the bridge's world: in a frame of `app_origin` whose
// ancestors are all of it too, it relays the page's calls to the handler and the replies back;
// in any other frame it does nothing, which leaves that frame's page no way to the shell.
std::string bridge_relay_script(std::string_view app_origin);

// Run at document start in every frame, in the page's world and before any page script: in the
// app's own frames it provides window.webkit.messageHandlers.zuno, whose postMessage goes through
// the relay and carries a typed-array or ArrayBuffer `args` as a raw-bytes call (see
// docs/bridge.md).
std::string bridge_transport_script(std::string_view app_origin);

}  // namespace zuno
