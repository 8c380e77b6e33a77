#pragma once

// The page's calls into the shell. Every message the bridge's script message handler receives is
// read, checked against the permissions and routed, to a plug-in or to the command handler; its
// answer goes back to the page on the main thread, whichever thread gives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/command_call.h"
#include "shell/app_context.h"
#include "shell/plugin.h"

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace zuno::shell {

// Takes every call that is not addressed to a plug-in; false: not one of its commands.
using CommandHandler = std::function<bool(CommandCall)>;

// The command name of a page's message {cmd, args}. The error is the text the page's call is
// rejected with.
Result<std::string, std::string> read_command_name(JSCValue* message);

// A command's payload: the message's `args` as JSON text straight from the engine, without
// building a tree (the empty object when there are none), or the bytes of a raw-bytes call,
// which the transport script puts in the message's `bytes` key.
Result<CommandPayload, std::string> read_command_payload(JSCValue* message);

// The bytes a call sends beside its message (see shell/call_bytes.h), claimed from the store
// when the message names them in its `bytes_id` key with their length in `bytes_length`, posted
// from `view`, and possibly still arriving; null when it names none. The error is the text the
// page's call is rejected with.
Result<std::shared_ptr<ArrivingBytes>, std::string> read_attached_bytes(JSCValue* message,
                                                                        const void* view);

// A plug-in command's arguments as a tree: the empty object when there are none, a discarded
// value when they are not JSON.
Json read_plugin_args(JSCValue* message);

// A page call awaiting its answer; only the bridge knows what it holds.
struct PendingPageCall;

class PageCallBridge {
 public:
  // `context` must outlive the bridge.
  PageCallBridge(const AppContext& context, std::vector<std::unique_ptr<Plugin>> plugins,
                 CommandHandler handler);
  PageCallBridge(const PageCallBridge&) = delete;
  PageCallBridge& operator=(const PageCallBridge&) = delete;

  // Registers the handler in the bridge's script world of `content`, adds the scripts that relay
  // the app's own frames' calls to it, then the plug-ins' page scripts. The bridge must live as
  // long as `content`.
  void install(WebKitUserContentManager* content);

  // The window whose page makes the calls; set before the page loads.
  void attach_window(std::string label, GtkWindow* window, WebKitWebView* view);

 private:
  // The handler's "script-message-with-reply-received" signal; returns a gboolean.
  static int on_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, void* bridge);
  void route(JSCValue* message, std::shared_ptr<PendingPageCall> call);
  void run_plugin_command(const std::string& name, JSCValue* message, PendingPageCall& call);
  std::string page_origin() const;

  const AppContext& context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace zuno::shell
