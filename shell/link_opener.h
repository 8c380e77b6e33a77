#pragma once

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

// The bridge's own page script, run at document start in every frame before any page script:
// it carries a typed-array or ArrayBuffer `args` as a raw-bytes call (see bridge_transport.md).
std::string_view bridge_transport_script();

}  // namespace zuno
