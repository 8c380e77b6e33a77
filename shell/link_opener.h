#pragma once

#include <string>
#include <string_view>

namespace zuno {

// The name under which the page reaches the shell: window.webkit.messageHandlers.zuno.
inline constexpr const char* bridge_handler_name = "zuno";

// The link opener's page script, run at document start in the top frame. A main-button click
// that nothing has handled yet, with neither Meta nor Alt, on the nearest link of the composed
// path (shadow trees included) whose target is "_blank" (the link's own, else the document
// base's) or that is clicked with Ctrl or Shift, and whose scheme is http, https, mailto or tel:
// the script cancels the web view's navigation and asks the opener to open the address. Every
// other click stays with the web view.
std::string_view link_opener_script();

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
