#include "shell/link_opener.h"

namespace zuno {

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

std::string_view bridge_transport_script() {
  // WebKit hands script messages to the native side as plain values: a typed array arrives as
  // an object with numeric keys and an ArrayBuffer as an empty object. The bytes are therefore
  // moved, before sending, into the envelope's "bytes" key as an array of numbers.
  static constexpr std::string_view script = R"js((function () {
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zuno;
  if (!handler) return;
  var post = handler.postMessage;
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return null;
  }
  handler.postMessage = function (message) {
    if (message && typeof message === 'object') {
      var bytes = bytesOf(message.args);
      if (bytes) message = {cmd: message.cmd, bytes: bytes};
    }
    return post.call(handler, message);
  };
})();
)js";
  return script;
}

}  // namespace zuno
