#include "shell/bridge_scripts.h"

#include "commands/command_call.h"

namespace zuno {
namespace {

// The frame test both scripts share: the frame's own origin and every ancestor's must be the app's.
constexpr std::string_view own_frame_test = R"js(
  function ownFrame() {
    if (self.origin !== appOrigin) return false;
    var ancestors = location.ancestorOrigins;
    if (!ancestors) return window === window.top;
    for (var i = 0; i < ancestors.length; i++) {
      if (ancestors[i] !== appOrigin) return false;
    }
    return true;
  }
)js";

std::string with_app_origin(std::string_view body, std::string_view app_origin) {
  std::string script("(function (appOrigin) {\n");
  script += own_frame_test;
  script += body;
  script += "})(";
  script += Json(std::string(app_origin)).dump(-1, ' ', true);
  script += ");\n";
  return script;
}

}  // namespace

std::string bridge_relay_script(std::string_view app_origin) {
  // Runs in the bridge's own script world, whose globals the page cannot touch, so the frame
  // test cannot be fooled by page script. A frame that fails it gets no listener: whatever its
  // page sends goes nowhere. Listeners on the document hear events of every world; only strings
  // cross, as JSON.
  static constexpr std::string_view body = R"js(
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zuno;
  if (!handler || !ownFrame()) return;
  var post = handler.postMessage.bind(handler);
  document.addEventListener('zuno-bridge-call', function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== 'number') return;
    function answer(ok, value) {
      var detail = JSON.stringify({id: call.id, ok: ok, value: value === undefined ? null : value});
      document.dispatchEvent(new CustomEvent('zuno-bridge-reply', {detail: detail}));
    }
    var sent;
    try { sent = post(call.message); } catch (e) { answer(false, String(e && e.message || e)); return; }
    sent.then(function (value) { answer(true, value); }, function (e) {
      answer(false, String(e && e.message !== undefined ? e.message : e));
    });
  });
)js";
  return with_app_origin(body, app_origin);
}

std::string bridge_transport_script(std::string_view app_origin) {
  // The page's side of the relay: window.webkit.messageHandlers.zuno with the handler's shape
  // (postMessage returns a promise that rejects with an Error carrying the failure text). Message
  // and reply cross as JSON text, so a typed-array or ArrayBuffer `args` is first turned into the
  // envelope's "bytes" key as an array of numbers. Frames that are not the app's own get nothing
  // (the relay refuses them anyway).
  static constexpr std::string_view body = R"js(
  if (!ownFrame()) return;
  var pending = new Map();
  var next = 0;
  document.addEventListener('zuno-bridge-reply', function (event) {
    var reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    var call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(new Error(reply.value));
  });
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return null;
  }
  var zuno = {
    postMessage: function (message) {
      return new Promise(function (resolve, reject) {
        if (message && typeof message === 'object') {
          var bytes = bytesOf(message.args);
          if (bytes) message = {cmd: message.cmd, bytes: bytes};
        }
        var id = ++next;
        var detail;
        try {
          detail = JSON.stringify({id: id, message: message === undefined ? null : message});
        } catch (e) {
          reject(e);
          return;
        }
        pending.set(id, {resolve: resolve, reject: reject});
        document.dispatchEvent(new CustomEvent('zuno-bridge-call', {detail: detail}));
      });
    },
  };
  // The page's world has no webkit namespace of its own while no handler is registered there.
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers) {
    Object.defineProperty(handlers, 'zuno', {value: zuno, enumerable: true});
  } else {
    Object.defineProperty(window, 'webkit', {
      value: Object.freeze({messageHandlers: Object.freeze({zuno: Object.freeze(zuno)})}),
      enumerable: false,
    });
  }
)js";
  return with_app_origin(body, app_origin);
}

}  // namespace zuno
