/*
 * Builds the two JavaScript texts through which the app's own frames call the shell. A call starts
 * at postMessage in the page's world, crosses as JSON in a zuno-bridge-call event to the relay in
 * the bridge's world, and goes on to the message handler; the answer returns in a
 * zuno-bridge-reply event that settles the waiting promise. The two sides share only the event
 * names, the JSON's fields and a numeric call id. The relay must be listening before the page's
 * first call, because an event that nobody hears is lost.
 */
#include "shell/bridge_scripts.h"

#include "base/app_origin.h"
#include "commands/command_call.h"
#include "shell/call_bytes.h"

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

// Wraps a script body in a function called at once. That keeps the script's variables out of the
// world's globals, lets the body leave with a plain return when the frame test fails, and gives
// test and body the same three parameters. The arguments appended below must keep the order of
// that parameter list. `app_origin` is compared as an exact string, so it must be spelled as
// self.origin is, without a path or trailing slash.
std::string with_app_origin(std::string_view body, std::string_view app_origin) {
  std::string script("(function (appOrigin, callBytesUrl, pieceSize) {\n");
  script += own_frame_test;
  script += body;
  script += "})(";
  // dump writes the origin as a quoted literal with its quotes and backslashes escaped, so that no
  // character of it can end the string early and run on as script. The `true` turns everything
  // outside ASCII into escapes, and -1 keeps the text on one line.
  script += Json(std::string(app_origin)).dump(-1, ' ', true);
  script += ", ";
  // Host and prefix must match what names_shell_page and serve_request test for, or the pieces
  // would be answered as not found. The transport script appends id, length and offset: the first
  // piece of a 100000-byte file is posted to this address followed by ID/100000/0.
  std::string call_bytes_url = app_scheme;
  call_bytes_url += "://shell";
  call_bytes_url += shell::call_bytes_path_prefix;
  script += Json(call_bytes_url).dump(-1, ' ', true);
  script += ", ";
  // Plain digits, so the script gets a number; with a quoted string, `next += pieceSize` would
  // join texts instead of adding. Offsets are multiples of it: a file of two and a half pieces is
  // posted at zero, one and two piece sizes, the last body half as long.
  script += std::to_string(shell::CallBytesStore::piece_size);
  script += ");\n";
  return script;
}

}  // namespace

// An event whose detail is not JSON, or has no numeric id, is dropped: there is no id to answer
// to. For other calls the reply repeats the id and carries the handler's value or the failure's
// text. An undefined value is sent as null, because JSON.stringify would leave its key out.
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

// Each call's entry goes into `pending` before its event is dispatched: the relay's listener runs
// inside dispatchEvent, so when posting to the handler throws, the reply arrives before
// dispatchEvent returns. The entry is removed before the promise settles, so a second reply with
// the same id is ignored. In an upload call, an array of 65535 byte values still crosses as JSON
// text, while one of 65536 goes as pieces, at most four requests at a time, each successful one
// starting the next.
std::string bridge_transport_script(std::string_view app_origin) {
  // The page's side of the relay: window.webkit.messageHandlers.zuno with the handler's shape
  // (postMessage returns a promise that rejects with an Error carrying the failure text). Message
  // and reply cross as JSON text, so a typed-array or ArrayBuffer `args` is first turned into the
  // envelope's "bytes" key as an array of numbers; a large upload's file goes beside them (see
  // sendWithFile). Frames that are not the app's own get nothing (the relay refuses them anyway).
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
  // Taken before any page script runs, so that the page's own replacements are not the ones used.
  var fetchBody = window.fetch.bind(window);
  var randomValues = crypto.getRandomValues.bind(crypto);
  var assign = Object.assign;
  var isArray = Array.isArray;
  var ByteArray = Uint8Array;
  // Smaller files go inside the JSON text: one hop instead of two.
  var attachFrom = 65536;
  function plainRecord(value) {
    return value !== null && typeof value === 'object' && !isArray(value) && !('toJSON' in value);
  }
  // The file of an upload call, an array whose every element is an integer 0 to 255; null when
  // the call is not an upload with such an array: it then crosses as JSON text as before and
  // gets the same answer and error as before. The check only reads, which the engine runs
  // several times faster than a loop that also stores each element into fresh memory, and it
  // ends before anything is sent.
  function uploadFileOf(message) {
    if (!plainRecord(message) || message.cmd !== 'zuno_upload_file') return null;
    if (!plainRecord(message.args) || !plainRecord(message.args.args)) return null;
    var list = message.args.args.bytes;
    if (!isArray(list) || 'toJSON' in list || list.length < attachFrom) return null;
    var length = list.length;
    for (var i = 0; i < length; i++) {
      var value = list[i];
      if (typeof value !== 'number' || (value & 255) !== value) return null;
    }
    return list;
  }
  function randomId() {
    var random = new ByteArray(16);
    randomValues(random);
    var id = '';
    for (var i = 0; i < random.length; i++) id += (random[i] < 16 ? '0' : '') + random[i].toString(16);
    return id;
  }
  function send(message, resolve, reject) {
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
  }
  // A large file crosses as the bodies of requests to the app's own scheme, which the app reads
  // as bytes, and the message names it; JSON text of it would be several times its size and be
  // parsed on the app's main thread. The message goes first and the pieces right behind it,
  // several at a time, so that the upload starts at once and sends the pieces as they come. In pieces, because WebKit hands each body to the app on its main thread, which a
  // whole file would hold up; a few at a time, because each is copied on its way. A piece the
  // app refuses stops the posting: the app then ends the call with the upload's error.
  var min = Math.min;
  var piecesInFlight = 4;
  function sendWithFile(message, list, resolve, reject) {
    var length = list.length;
    var bytesId = randomId();
    var record = assign({}, message.args.args, {bytes: []});
    var attached = assign({}, message, {args: assign({}, message.args, {args: record}),
                                        bytes_id: bytesId, bytes_length: length});
    send(attached, resolve, reject);
    // The file's bytes are taken now, in the same turn as the call, so that the page changing
    // its array afterwards changes nothing; the upload is already on its way meanwhile. The
    // engine converts the checked array exactly; a page that replaced the array iterator gets
    // what its iterator yields, and a conversion that fails or comes out another length posts
    // nothing, which the app ends as an upload that failed.
    var bytes;
    try {
      bytes = new ByteArray(list);
    } catch (e) {
      return;
    }
    if (bytes.length !== length) return;
    var base = callBytesUrl + bytesId + '/' + length + '/';
    var next = 0;
    function stop() { next = length; }
    function post() {
      if (next >= length) return null;
      var offset = next;
      next += pieceSize;
      return fetchBody(base + offset, {
        method: 'POST', body: bytes.subarray(offset, min(offset + pieceSize, length)),
        mode: 'no-cors', credentials: 'omit', cache: 'no-store',
      }).then(post, stop);
    }
    for (var i = 0; i < piecesInFlight; i++) post();
  }
  var zuno = {
    postMessage: function (message) {
      return new Promise(function (resolve, reject) {
        if (message && typeof message === 'object') {
          var bytes = bytesOf(message.args);
          if (bytes) message = {cmd: message.cmd, bytes: bytes};
        }
        var file = uploadFileOf(message);
        if (file) {
          sendWithFile(message, file, resolve, reject);
        } else {
          send(message, resolve, reject);
        }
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
