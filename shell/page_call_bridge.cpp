#include "shell/page_call_bridge.h"

#include "base/json_scan.h"
#include "commands/registry.h"
#include "shell/app_scheme.h"
#include "shell/bridge_scripts.h"
#include "shell/call_bytes.h"
#include "shell/glib_holders.h"
#include "shell/main_thread.h"
#include "shell/permissions.h"

namespace zuno::shell {
namespace {

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string failure_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : to_json_text(value);
}

// The value's JSON text; "null" for what JSON cannot carry (undefined, a function, a cycle).
std::string json_text_of(JSCValue* value) {
  OwnedText text(jsc_value_to_json(value, 0));
  return text ? std::string(text.get()) : std::string("null");
}

void add_page_script(WebKitUserContentManager* content, std::string_view text,
                     WebKitUserContentInjectedFrames frames, const char* world = nullptr) {
  if (text.empty()) return;
  std::string source(text);
  auto script =
      adopt(world ? webkit_user_script_new_for_world(source.c_str(), frames,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                     world, nullptr, nullptr)
                  : webkit_user_script_new(source.c_str(), frames,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                           nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

// The script message reply and the JavaScript context the answer's value is made in are held
// until the answer is sent, and given back on the main thread only.
struct PendingPageCall {
  Owned<WebKitScriptMessageReply> reply;
  Owned<JSCContext> js;

  void resolve(const std::string& json_text) {
    auto value = adopt(jsc_value_new_from_json(js.get(), json_text.c_str()));
    if (!value) value = adopt(jsc_value_new_null(js.get()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
  void reject(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
  }
};

namespace {

// The reply handle's sink: any thread may answer; the answer is carried to the main thread,
// and so is the last reference to the pending call.
class AnswerOnMainThread final : public ReplySink {
 public:
  explicit AnswerOnMainThread(std::shared_ptr<PendingPageCall> call) : call_(std::move(call)) {}
  ~AnswerOnMainThread() override {
    // Unanswered (a call the handler declined, which the bridge then answers itself).
    if (call_) run_on_main_thread([call = std::move(call_)] {});
  }

  void resolve(Json value) override {
    run_on_main_thread(
        [call = std::move(call_), text = to_json_text(value)] { call->resolve(text); });
  }
  void reject(Json value) override {
    run_on_main_thread(
        [call = std::move(call_), text = failure_text(value)] { call->reject(text); });
  }

 private:
  std::shared_ptr<PendingPageCall> call_;
};

}  // namespace

Result<std::string, std::string> read_command_name(JSCValue* message) {
  using R = Result<std::string, std::string>;
  if (!jsc_value_is_object(message)) return R::failure("the message must be an object {cmd, args}");
  auto cmd = adopt(jsc_value_object_get_property(message, "cmd"));
  if (!jsc_value_is_string(cmd.get())) return R::failure("the message's cmd must be a string");
  OwnedText name(jsc_value_to_string(cmd.get()));
  return std::string(name.get());
}

Result<CommandPayload, std::string> read_command_payload(JSCValue* message) {
  using R = Result<CommandPayload, std::string>;
  auto bytes = adopt(jsc_value_object_get_property(message, "bytes"));
  if (!jsc_value_is_undefined(bytes.get())) {
    constexpr const char* not_bytes = "the message's bytes must be an array of byte values";
    std::string text = json_text_of(bytes.get());
    auto valid = json::validate(text);
    if (!valid) return R::failure(not_bytes);
    auto decoded = decode_byte_array(*valid);
    if (!decoded) return R::failure(not_bytes);
    return CommandPayload(RawBytes{std::move(decoded.value())});
  }
  auto args = adopt(jsc_value_object_get_property(message, "args"));
  if (jsc_value_is_undefined(args.get())) return CommandPayload(JsonArgs());
  auto parsed = JsonArgs::from_text(json_text_of(args.get()));
  if (!parsed) return R::failure("the message's args are not JSON: " + parsed.error());
  return CommandPayload(std::move(parsed).value());
}

Result<std::shared_ptr<ArrivingBytes>, std::string> read_attached_bytes(JSCValue* message,
                                                                        const void* view) {
  using R = Result<std::shared_ptr<ArrivingBytes>, std::string>;
  auto id = adopt(jsc_value_object_get_property(message, "bytes_id"));
  if (jsc_value_is_undefined(id.get())) return std::shared_ptr<ArrivingBytes>();
  if (!jsc_value_is_string(id.get())) return R::failure("the message's bytes_id must be a string");
  auto length = adopt(jsc_value_object_get_property(message, "bytes_length"));
  double total = jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : -1;
  // Beyond 2^53 a double no longer counts every byte.
  if (!(total >= 0 && total <= 9007199254740992.0) ||
      total != static_cast<double>(static_cast<std::uint64_t>(total))) {
    return R::failure("the message's bytes_length must be a length");
  }
  OwnedText text(jsc_value_to_string(id.get()));
  trace_call_bytes("claimed", text.get(), static_cast<std::size_t>(total));
  auto bytes = call_bytes_store().claim(text.get(), static_cast<std::size_t>(total), view);
  watch_call_bytes();
  if (!bytes) return R::failure("the bytes the call names never arrived");
  return bytes;
}

Json read_plugin_args(JSCValue* message) {
  auto args = adopt(jsc_value_object_get_property(message, "args"));
  if (jsc_value_is_undefined(args.get())) return Json::object();
  OwnedText text(jsc_value_to_json(args.get(), 0));
  return text ? Json::parse(text.get(), nullptr, false) : Json::object();
}

PageCallBridge::PageCallBridge(const AppContext& context,
                               std::vector<std::unique_ptr<Plugin>> plugins, CommandHandler handler)
    : context_(context), plugins_(std::move(plugins)), handler_(std::move(handler)) {}

void PageCallBridge::install(WebKitUserContentManager* content) {
  // The handler lives in a script world of its own, out of reach of every page script. The
  // relay there serves the app's own frames only; the page's world gets the handler's shape
  // from the transport script. Both run before any page script.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, bridge_handler_name, bridge_world_name);
  std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&PageCallBridge::on_message), this);
  const std::string& app_origin = context_.permissions.page_origin;
  add_page_script(content, bridge_relay_script(app_origin), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                  bridge_world_name);
  add_page_script(content, bridge_transport_script(app_origin),
                  WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  for (const auto& plugin : plugins_) {
    add_page_script(content, plugin->page_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }
}

void PageCallBridge::attach_window(std::string label, GtkWindow* window, WebKitWebView* view) {
  label_ = std::move(label);
  window_ = window;
  view_ = view;
}

int PageCallBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, void* bridge) {
  // The signal lends the reply and the message; the call keeps both the reply and the context
  // the answer's value is made in until it is answered.
  auto call = std::make_shared<PendingPageCall>(
      PendingPageCall{take_reference(reply), take_reference(jsc_value_get_context(message))});
  static_cast<PageCallBridge*>(bridge)->route(message, std::move(call));
  return TRUE;
}

void PageCallBridge::route(JSCValue* message, std::shared_ptr<PendingPageCall> call) {
  auto name = read_command_name(message);
  if (!name) {
    call->reject(name.error());
    return;
  }
  if (parse_plugin_command(*name)) {
    run_plugin_command(*name, message, *call);
    return;
  }
  // The relay already keeps other frames out; this catches a main frame that has navigated
  // away from the app's origin.
  if (auto own = check_page_origin(context_.permissions, *name, page_origin()); !own) {
    call->reject(own.error());
    return;
  }
  auto payload = read_command_payload(message);
  if (!payload) {
    call->reject(payload.error());
    return;
  }
  auto attached = read_attached_bytes(message, view_);
  if (!attached) {
    call->reject(attached.error());
    return;
  }
  CommandCall command{*name, std::move(payload.value()),
                      ReplyHandle(std::make_unique<AnswerOnMainThread>(call)),
                      std::move(attached).value()};
  if (!handler_(std::move(command))) call->reject(command_not_found(*name));
}

// The origin of the main frame's page: the message does not say which frame sent it.
std::string PageCallBridge::page_origin() const {
  const char* page_uri = webkit_web_view_get_uri(view_);
  return url_origin(page_uri ? page_uri : "");
}

void PageCallBridge::run_plugin_command(const std::string& name, JSCValue* message,
                                        PendingPageCall& call) {
  Json args = read_plugin_args(message);
  std::string url;
  if (args.is_object()) {
    auto found = args.find("url");
    if (found != args.end() && found->is_string()) url = found->get<std::string>();
  }
  auto allowed = check_plugin_call(context_.permissions, name, {label_, page_origin()}, url);
  if (!allowed) {
    call.reject(allowed.error());
    return;
  }
  auto command = *parse_plugin_command(name);
  WindowHost host{label_, window_, view_, context_};
  PluginAnswer answer;
  for (const auto& plugin : plugins_) {
    if (plugin->name() == command.plugin) {
      answer = plugin->call(command.command, args, host);
      break;
    }
  }
  if (!answer) {
    call.reject(name + " is not provided by this build");
  } else if (answer->ok()) {
    call.resolve(to_json_text(answer->value()));
  } else {
    call.reject(answer->error());
  }
}

}  // namespace zuno::shell
