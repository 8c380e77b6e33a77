#include "shell/webview_shell.h"

#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>

#include "bridge/http_args.h"
#include "commands/registry.h"
#include "shell/link_opener.h"
#include "shell/permissions.h"

namespace zuno::shell {
namespace {

// RAII owners for the GLib and WebKit references this file holds beyond one call.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer data) const { g_free(data); }
};
using CharPtr = std::unique_ptr<char, GFree>;

bool on_main_thread_now() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// Runs `work` on the main thread, where the GTK loop runs: inline when called there, otherwise
// from an idle source of the main loop. WebKit objects are touched only there; a reply sent from
// a worker thread crashed the web process.
void on_main_thread(std::function<void()> work) {
  if (on_main_thread_now()) {
    work();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One pending page call. The script message reply and the JavaScript context its values are
// made in are referenced until the reply is sent; both are released on the main thread only.
struct PendingCall {
  ReplyPtr reply;
  GObjectPtr<JSCContext> js;

  void resolve(const std::string& json_text) {
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(js.get(), json_text.c_str()));
    if (!value) value.reset(jsc_value_new_null(js.get()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
  void reject(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
  }
};

std::string failure_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : to_json_text(value);
}

// The reply handle's sink: any thread may reply; the answer is carried to the main thread.
class MainThreadReply final : public ReplySink {
 public:
  explicit MainThreadReply(std::shared_ptr<PendingCall> call) : call_(std::move(call)) {}
  ~MainThreadReply() override {
    // Unanswered (a call the handler declined): the last reference may still go on the main
    // thread only, where the host answers it itself.
    if (call_) on_main_thread([call = std::move(call_)] {});
  }

  void resolve(Json value) override {
    on_main_thread([call = std::move(call_), text = to_json_text(value)] { call->resolve(text); });
  }
  void reject(Json value) override {
    on_main_thread([call = std::move(call_), text = failure_text(value)] { call->reject(text); });
  }

 private:
  std::shared_ptr<PendingCall> call_;
};

class GtkShellApplication final : public Application {
 public:
  GtkShellApplication(AppContext context, std::vector<std::unique_ptr<Plugin>> plugins,
                      CommandHandler handler, std::span<const FrontendAsset> assets)
      : context_(std::move(context)),
        plugins_(std::move(plugins)),
        handler_(std::move(handler)),
        assets_(assets) {}

  Result<Done, std::string> create() {
    using R = Result<Done, std::string>;
    // The window's class (both parts of WM_CLASS) is the application identifier, which names
    // the desktop entry and is its StartupWMClass: desktops match the window to its launcher.
    // GTK derives the class from the program name, capitalised, when it opens the display.
    const char* identifier = context_.identifier.c_str();
    g_set_prgname(identifier);
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return R::failure(std::string("unable to initialise GTK: cannot open display '") +
                        (display ? display : "") + "'");
    }
    gdk_set_program_class(identifier);
    // Unique per user under its identifier on the session bus: a second launch hands its
    // activation to the running instance, whose window comes to the front, and ends without a
    // window, page or token of its own. Without a session bus GIO runs it as a lone instance.
    app_.reset(GTK_APPLICATION(gtk_application_new(identifier, G_APPLICATION_DEFAULT_FLAGS)));
    GError* raw_error = nullptr;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, &raw_error)) {
      ErrorPtr error(raw_error);
      return R::failure(std::string("unable to register the application: ") +
                        (error ? error->message : "unknown error"));
    }
    if (g_application_get_is_remote(G_APPLICATION(app_.get()))) return Done{};
    g_signal_connect(app_.get(), "activate", G_CALLBACK(&GtkShellApplication::on_activate), this);
    if (context_.source.mode == FrontendMode::packaged) register_app_scheme();
    return Done{};
  }

  // In a second launch the loop only asks the running instance to activate and returns.
  [[noreturn]] void run() override {
    int status = g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
    std::fflush(stdout);
    // Nothing is torn down: the runtime's workers may still be running tasks.
    ::_exit(status);
  }

 private:
  void register_app_scheme() {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, app_scheme, &GtkShellApplication::serve_asset, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShellApplication*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = self->context_.source.entry_page;
    for (const FrontendAsset& asset : self->assets_) {
      if (asset.path != path) continue;
      // The bytes are static: the stream borrows them.
      GObjectPtr<GInputStream> stream(
          g_memory_input_stream_new_from_data(asset.data.data(), asset.data.size(), nullptr));
      std::string mime(asset.mime_type);
      webkit_uri_scheme_request_finish(request, stream.get(),
                                       static_cast<gint64>(asset.data.size()), mime.c_str());
      return;
    }
    ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s is not in this build",
                               static_cast<int>(path.size()), path.data()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }

  static void on_activate(GtkApplication*, gpointer data) {
    auto* self = static_cast<GtkShellApplication*>(data);
    // The platform may report readiness again (a second launch); there is one main window.
    if (self->window_) {
      gtk_window_present(self->window_);
      return;
    }
    self->create_main_window(self->context_.windows.front());
  }

  void create_main_window(const WindowConfig& config) {
    label_ = config.label;
    GtkWidget* window = gtk_application_window_new(app_.get());
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_deletable(window_, config.closable);
    if (config.min_width || config.max_width) {
      GdkGeometry hints{};
      int mask = 0;
      if (config.min_width) {
        hints.min_width = static_cast<int>(*config.min_width);
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (config.max_width) {
        hints.max_width = static_cast<int>(*config.max_width);
        hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    }
    set_default_icon();

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The handler lives in a script world of its own, out of reach of every page script. The
    // relay there serves the app's own frames only; the page's world gets the handler's shape
    // from the transport script. Both run before any page script.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), bridge_handler_name, bridge_world_name);
    std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(&GtkShellApplication::on_message),
                     this);
    const std::string& app_origin = context_.permissions.page_origin;
    add_page_script(content.get(), bridge_relay_script(app_origin),
                    WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, bridge_world_name);
    add_page_script(content.get(), bridge_transport_script(app_origin),
                    WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    for (const auto& plugin : plugins_) {
      add_page_script(content.get(), plugin->page_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    }

    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                                     "web-context", webkit_web_context_get_default(), nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellApplication::on_decide_policy),
                     nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShellApplication::on_create), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

    std::string uri = context_.source.mode == FrontendMode::packaged
                          ? std::string(app_scheme) + "://localhost/" + config.url
                          : context_.source.dev_url;
    webkit_web_view_load_uri(view_, uri.c_str());
    gtk_widget_show_all(window);
  }

  static void add_page_script(WebKitUserContentManager* content, std::string_view text,
                              WebKitUserContentInjectedFrames frames, const char* world = nullptr) {
    if (text.empty()) return;
    std::string source(text);
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void set_default_icon() {
    const RgbaIcon& icon = context_.default_window_icon;
    // Borrows the context's bytes, which live as long as the application.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
    // An installed app shows the icon theme's icon that its desktop entry names; a build run
    // from its build tree has none and shows the compiled-in one.
    const char* name = context_.identifier.c_str();
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) {
      gtk_window_set_icon_name(window_, name);
    } else {
      gtk_window_set_icon(window_, pixbuf.get());
    }
  }

  // New browsing contexts never open inside the app: links that ask for one go to the system's
  // handler through the link opener's page script, and anything else is dropped here.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    webkit_script_message_reply_ref(reply);
    auto call = std::make_shared<PendingCall>(
        PendingCall{ReplyPtr(reply), GObjectPtr<JSCContext>(static_cast<JSCContext*>(
                                         g_object_ref(jsc_value_get_context(message))))});
    static_cast<GtkShellApplication*>(data)->dispatch(message, std::move(call));
    return TRUE;
  }

  void dispatch(JSCValue* message, std::shared_ptr<PendingCall> call) {
    if (!jsc_value_is_object(message)) {
      call->reject("the message must be an object {cmd, args}");
      return;
    }
    GObjectPtr<JSCValue> cmd(jsc_value_object_get_property(message, "cmd"));
    if (!jsc_value_is_string(cmd.get())) {
      call->reject("the message's cmd must be a string");
      return;
    }
    CharPtr name_text(jsc_value_to_string(cmd.get()));
    std::string name(name_text.get());
    GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
    GObjectPtr<JSCValue> bytes(jsc_value_object_get_property(message, "bytes"));

    if (parse_plugin_command(name)) {
      call_plugin(name, args.get(), *call);
      return;
    }
    // The relay already keeps other frames out; this catches a main frame that has navigated
    // away from the app's origin.
    if (auto own = check_page_origin(context_.permissions, name, page_origin()); !own) {
      call->reject(own.error());
      return;
    }
    auto payload = payload_of(args.get(), bytes.get());
    if (!payload) {
      call->reject(payload.error());
      return;
    }
    CommandCall command{name, std::move(payload.value()),
                        ReplyHandle(std::make_unique<MainThreadReply>(call))};
    if (!handler_(std::move(command))) call->reject(command_not_found(name));
  }

  // The arguments as JSON text straight from the engine, without building a tree; or the bytes
  // of a raw-bytes call, which the transport script has put in the envelope's "bytes" key.
  static Result<CommandPayload, std::string> payload_of(JSCValue* args, JSCValue* bytes) {
    using R = Result<CommandPayload, std::string>;
    if (!jsc_value_is_undefined(bytes)) {
      CharPtr text(jsc_value_to_json(bytes, 0));
      constexpr const char* not_bytes = "the message's bytes must be an array of byte values";
      auto valid = json::validate(text ? text.get() : "null");
      if (!valid) return R::failure(not_bytes);
      auto decoded = decode_byte_array(*valid);
      if (!decoded) return R::failure(not_bytes);
      return CommandPayload(RawBytes{std::move(decoded.value())});
    }
    if (jsc_value_is_undefined(args)) return CommandPayload(JsonArgs());
    CharPtr text(jsc_value_to_json(args, 0));
    auto parsed = JsonArgs::from_text(text ? std::string(text.get()) : std::string("null"));
    if (!parsed) return R::failure("the message's args are not JSON: " + parsed.error());
    return CommandPayload(std::move(parsed).value());
  }

  // The origin of the main frame's page: the message does not say which frame sent it.
  std::string page_origin() const {
    const char* page_uri = webkit_web_view_get_uri(view_);
    return url_origin(page_uri ? page_uri : "");
  }

  void call_plugin(const std::string& name, JSCValue* args, PendingCall& call) {
    Json parsed = Json::object();
    if (!jsc_value_is_undefined(args)) {
      CharPtr text(jsc_value_to_json(args, 0));
      if (text) parsed = Json::parse(text.get(), nullptr, false);
    }
    std::string url;
    if (parsed.is_object()) {
      auto found = parsed.find("url");
      if (found != parsed.end() && found->is_string()) url = found->get<std::string>();
    }
    std::string origin = page_origin();
    auto allowed = check_plugin_call(context_.permissions, name, {label_, origin}, url);
    if (!allowed) {
      call.reject(allowed.error());
      return;
    }
    auto command = *parse_plugin_command(name);
    WindowHost host{label_, window_, view_, context_};
    PluginAnswer answer;
    for (const auto& plugin : plugins_) {
      if (plugin->name() == command.plugin) {
        answer = plugin->call(command.command, parsed, host);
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

  AppContext context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  std::span<const FrontendAsset> assets_;
  GObjectPtr<GtkApplication> app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

std::atomic<bool> application_built{false};

}  // namespace

Builder::Builder() : handler_([](CommandCall) { return false; }) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::frontend_assets(std::span<const FrontendAsset> assets) {
  assets_ = assets;
  return *this;
}

Result<std::unique_ptr<Application>, std::string> Builder::build(AppContext context) {
  using R = Result<std::unique_ptr<Application>, std::string>;
  if (!on_main_thread_now()) {
    return R::failure("the event loop must be created on the main thread");
  }
  if (application_built.exchange(true)) {
    return R::failure("the event loop can be created only once per process");
  }
  if (context.windows.empty()) return R::failure("the configuration has no window");
  for (auto& builtin : builtin_plugins()) plugins_.push_back(std::move(builtin));
  auto app = std::make_unique<GtkShellApplication>(std::move(context), std::move(plugins_),
                                                   std::move(handler_), assets_);
  if (auto created = app->create(); !created) return R::failure(std::move(created.error()));
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace zuno::shell
