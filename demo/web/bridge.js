// The client side of the shell's message bridge: the shell injects no API of its own.
// invoke(cmd, args) resolves with the command's success value and rejects with the failure text
// itself, a string (the handler rejects with an Error that carries it). A typed array or
// ArrayBuffer as args makes a raw-bytes call.
window.invoke = function invoke(cmd, args) {
  return window.webkit.messageHandlers.zuno.postMessage({cmd: cmd, args: args})
    .catch(function (e) { throw e instanceof Error ? e.message : e; });
};
