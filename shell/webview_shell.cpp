#include "shell/webview_shell.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/fatal.h"
#include "shell/builtin_plugins.h"
#include "shell/glib_holders.h"
#include "shell/main_thread.h"
#include "shell/main_window.h"
#include "shell/sandbox_probe.h"
#include "shell/web_content_recovery.h"
#include "shell/web_content_watch.h"

namespace zuno::shell {
namespace {

// Longer than bubblewrap ever takes on a loaded machine; a trial still running then has hung.
constexpr std::chrono::seconds sandbox_trial_limit{20};

// A start-up failure that no page can show, since no web process can start: a native message
// first (the user may have launched the app from a menu, with no terminal), then the program's
// usual ending with the message on standard error.
[[noreturn]] void fail_without_web_view(const std::string& sentence) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "Zuno Messenger cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Zuno Messenger");
  gtk_dialog_run(GTK_DIALOG(dialog));
  fatal("error while running application: " + sentence);
}

class GtkShellApplication final : public Application {
 public:
  GtkShellApplication(AppContext context, std::vector<std::unique_ptr<Plugin>> plugins,
                      CommandHandler handler, std::span<const FrontendAsset> assets)
      : context_(std::move(context)),
        bridge_(context_, std::move(plugins), std::move(handler)),
        assets_(assets) {}

  Result<Done, std::string> start_gtk_and_register() {
    using R = Result<Done, std::string>;
    // The window's class (both parts of WM_CLASS) is the application identifier, which names
    // the desktop entry and is its StartupWMClass: desktops match the window to its launcher.
    // GTK derives the class from the program name, capitalised, when it opens the display.
    const char* identifier = context_.identifier.c_str();
    // The sandbox's trial runs while GTK starts and the application registers; the web view
    // waits for its outcome. With WebKit's own switch off, nothing is tried and the log says so.
    if (sandbox_turned_off(std::getenv(std::string(sandbox_off_variable).c_str()))) {
      std::fprintf(stderr, "web view: WebKit's sandbox is off (%s is set)\n",
                   std::string(sandbox_off_variable).c_str());
      std::fflush(stderr);
    } else {
      sandbox_trial_.emplace(SandboxProbe::start());
    }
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
    app_ = adopt(gtk_application_new(identifier, G_APPLICATION_DEFAULT_FLAGS));
    OwnedError error;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, error_out(error))) {
      return R::failure("unable to register the application: " + error_message(error));
    }
    if (g_application_get_is_remote(G_APPLICATION(app_.get()))) return Done{};
    g_signal_connect(app_.get(), "activate", G_CALLBACK(&GtkShellApplication::on_activate), this);
    // The error page that replaces a web view that keeps failing is the shell's own in every
    // build; only a packaged build serves the frontend there too.
    std::span<const FrontendAsset> served =
        context_.source.mode == FrontendMode::packaged ? assets_ : std::span<const FrontendAsset>{};
    serve_app_scheme(served, context_.source.entry_page,
                     view_stopped_page(front_page_uri(context_, context_.windows.front())));
    if (const char* stalls = std::getenv("ZUNO_MAIN_LOOP_STALLS")) record_main_loop_stalls(stalls);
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
  static void on_activate(GtkApplication*, gpointer data) {
    auto* self = static_cast<GtkShellApplication*>(data);
    // The platform may report readiness again (a second launch); there is one main window.
    if (self->window_) {
      gtk_window_present(self->window_);
      return;
    }
    self->open_main_window(self->context_.windows.front());
  }

  void require_sandbox() {
    if (!sandbox_trial_) return;
    auto outcome = sandbox_trial_->wait(sandbox_trial_limit);
    if (!outcome)
      fail_without_web_view(sandbox_failure_message(outcome.error(), sandbox_trial_->tools()));
    sandbox_trial_.reset();
  }

  void open_main_window(const WindowConfig& config) {
    require_sandbox();
    // The view keeps the content manager, and with it the bridge's handler, for its life.
    auto content = adopt(webkit_user_content_manager_new());
    bridge_.install(content.get());
    MainWindow main = create_main_window(app_.get(), config, context_, content.get());
    window_ = main.window;
    bridge_.attach_window(config.label, main.window, main.view);
    std::string front_page = front_page_uri(context_, config);
    watch_web_content(main.window, main.view, front_page);
    webkit_web_view_load_uri(main.view, front_page.c_str());
    gtk_widget_show_all(GTK_WIDGET(main.window));
  }

  AppContext context_;
  PageCallBridge bridge_;
  std::span<const FrontendAsset> assets_;
  Owned<GtkApplication> app_;
  GtkWindow* window_ = nullptr;
  std::optional<SandboxProbe> sandbox_trial_;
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
  if (!is_main_thread()) return R::failure("the event loop must be created on the main thread");
  if (application_built.exchange(true)) {
    return R::failure("the event loop can be created only once per process");
  }
  if (context.windows.empty()) return R::failure("the configuration has no window");
  for (auto& builtin : builtin_plugins()) plugins_.push_back(std::move(builtin));
  auto app = std::make_unique<GtkShellApplication>(std::move(context), std::move(plugins_),
                                                   std::move(handler_), assets_);
  if (auto started = app->start_gtk_and_register(); !started) {
    return R::failure(std::move(started.error()));
  }
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace zuno::shell
