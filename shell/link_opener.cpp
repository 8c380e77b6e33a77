#include "shell/link_opener.h"

#include <string>

#include "shell/glib_holders.h"

namespace zuno::shell {
namespace {

using Answer = Result<Json, std::string>;

class LinkOpener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string_view page_script() const override { return link_opener_script(); }

  PluginAnswer call(std::string_view command, const Json& args, WindowHost&) override {
    if (command != "open_url") return std::nullopt;
    auto url = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string()) {
      return Answer::failure("invalid args `url` for command `open_url`: a string is required");
    }
    std::string address = url->get<std::string>();
    // One argument vector, no shell: the address is never parsed as a command line. Without
    // DO_NOT_REAP_CHILD GLib reaps the helper itself.
    char program[] = "xdg-open";
    char* argv[] = {program, address.data(), nullptr};
    OwnedError error;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                       nullptr, nullptr, nullptr, error_out(error))) {
      return Answer::failure("failed to open " + address + ": " + error_message(error));
    }
    return Answer(Json(nullptr));
  }
};

}  // namespace

std::unique_ptr<Plugin> link_opener() {
  return std::make_unique<LinkOpener>();
}

std::string_view link_opener_script() {
  // Registered before any page script, on window in the bubbling phase: a page handler on the
  // link or the document has run by the time this one sees the click, so defaultPrevented tells
  // whether the page took it.
  static constexpr std::string_view script = R"js((function () {
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zuno;
  if (!handler) return;
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  function nearestLink(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && node.localName === 'a' &&
          node.namespaceURI === 'http://www.w3.org/1999/xhtml') return node;
    }
    return null;
  }
  function targetOf(link) {
    if (link.hasAttribute('target')) return link.getAttribute('target');
    var base = document.querySelector('base[target]');
    return base ? base.getAttribute('target') : '';
  }
  window.addEventListener('click', function (event) {
    if (event.button !== 0 || event.metaKey || event.altKey || event.defaultPrevented) return;
    var link = nearestLink(event);
    if (!link || !link.hasAttribute('href')) return;
    var href = link.href;
    if (!href) return;
    if (targetOf(link) !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var scheme;
    try { scheme = new URL(href).protocol; } catch (e) { return; }
    if (schemes.indexOf(scheme) < 0) return;
    event.preventDefault();
    handler.postMessage({cmd: 'plugin:opener|open_url', args: {url: href}}).catch(function () {});
  });
})();
)js";
  return script;
}

}  // namespace zuno::shell
