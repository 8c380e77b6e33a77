#pragma once

#include <memory>
#include <string_view>

#include "shell/plugin.h"

namespace zuno::shell {

// The link-opener plug-in ("opener"): its page script hands the links that ask for a new browsing
// context to open_url, which opens the address with the system's handler (browser, mail,
// telephone).
std::unique_ptr<Plugin> link_opener();

// The link opener's page script, run at document start in the top frame. A main-button click
// that nothing has handled yet, with neither Meta nor Alt, on the nearest link of the composed
// path (shadow trees included) whose target is "_blank" (the link's own, else the document
// base's) or that is clicked with Ctrl or Shift, and whose scheme is http, https, mailto or tel:
// the script cancels the web view's navigation and asks the opener to open the address. Every
// other click stays with the web view.
std::string_view link_opener_script();

}  // namespace zuno::shell
