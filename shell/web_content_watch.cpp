/*
 * Keeps a web view going when its content process ends or stops answering. An ending leads to a
 * reload or, when endings follow each other too fast, to the error page. A silent page starts a
 * timer, then a dialog, whose Reload answer ends the process and so comes back through the ending
 * handler. The timer and the dialog are dropped at each ending and each recovery, so that no
 * question outlives its cause.
 */
#include "shell/web_content_watch.h"

#include <cstdio>
#include <string_view>

#include "base/app_origin.h"
#include "shell/glib_holders.h"
#include "shell/web_content_recovery.h"

namespace zuno::shell {
namespace {

// GTK's own responses are negative, so these cannot clash with them; closing the dialog by its
// frame gives such a value and counts as waiting.
enum DialogResponse : int { reload_response = 1, wait_response = 2 };

// Only the origin goes to the log: a page's path or query may carry what the user typed.
void log_line(const char* what, std::string_view address = {}) {
  std::string origin = url_origin(address);
  if (origin.empty()) {
    std::fprintf(stderr, "web view: %s\n", what);
  } else {
    std::fprintf(stderr, "web view: %s (%s)\n", what, origin.c_str());
  }
  std::fflush(stderr);
}

const char* ending_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "the web content process crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "the web content process exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the web content process was ended to reload the page that stopped answering";
  }
  // Covers a reason the cases do not list, as a later WebKitGTK may add.
  return "the web content process ended";
}

class ContentWatch {
 public:
  ContentWatch(GtkWindow* window, WebKitWebView* view, std::string front_page)
      : window_(window), view_(view), front_page_(std::move(front_page)) {}

  // The timeout and the dialog's handlers hold a plain pointer to this object, so neither may
  // outlive it.
  ~ContentWatch() {
    stop_waiting();
    close_dialog();
  }

  static void on_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<ContentWatch*>(data)->ended(reason);
  }

  static void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
    static_cast<ContentWatch*>(data)->responsive_changed();
  }

 private:
  void ended(WebKitWebProcessTerminationReason reason) {
    stop_waiting();
    close_dialog();
    log_line(ending_reason(reason));
    // Ending the process for the user is a choice, not a failure: it does not count.
    bool counted = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    // The order matters, as reload_after_ending also records the ending. Endings at 0, 20 and 50
    // seconds bring the error page at the third; at 0, 20 and 61 the first has expired and the
    // page is reloaded.
    if (counted && !endings_.reload_after_ending(ContentEndings::Clock::now())) {
      log_line("it ended 3 times within a minute: showing the error page instead of reloading");
      webkit_web_view_load_uri(view_, std::string(view_stopped_uri).c_str());
      return;
    }
    const char* shown = webkit_web_view_get_uri(view_);
    // WebKit gives null while nothing has been loaded; the empty text then leads to the front
    // page.
    std::string address = reload_address(shown ? shown : "", front_page_);
    log_line("reloading the page", address);
    webkit_web_view_load_uri(view_, address.c_str());
  }

  void responsive_changed() {
    if (webkit_web_view_get_is_web_process_responsive(view_)) {
      if (waiting_ || dialog_) log_line("the page answers again");
      stop_waiting();
      close_dialog();
      return;
    }
    log_line("the page stopped answering");
    // An open dialog already puts the question, so no timer is started beside it.
    if (!dialog_) wait_before_asking();
  }

  void wait_before_asking() {
    // Keeps at most one timer: overwriting the id of a running one would leave it impossible to
    // cancel.
    stop_waiting();
    waiting_ =
        g_timeout_add_seconds(unresponsive_seconds_before_dialog, &ContentWatch::on_waited, this);
  }

  void stop_waiting() {
    if (waiting_) g_source_remove(waiting_);
    waiting_ = 0;
  }

  static gboolean on_waited(gpointer data) {
    auto* self = static_cast<ContentWatch*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; stop_waiting would
    // otherwise try to remove it again.
    self->waiting_ = 0;
    if (!webkit_web_view_get_is_web_process_responsive(self->view_)) self->ask();
    return G_SOURCE_REMOVE;
  }

  void ask() {
    log_line("asking whether to wait for the page or reload it");
    GtkWidget* dialog = gtk_message_dialog_new(
        window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "The page is not responding");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "It may answer again after a while. Reloading it loses what the page has not saved.");
    gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(window_));
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Wait", wait_response, "_Reload", reload_response,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), reload_response);
    g_signal_connect(dialog, "response", G_CALLBACK(&ContentWatch::on_answer), this);
    // The window takes its dialogs along when it goes.
    g_signal_connect(dialog, "destroy", G_CALLBACK(&ContentWatch::on_dialog_gone), this);
    dialog_ = dialog;
    // Does not block: the answer arrives through on_answer, and a page that recovers meanwhile can
    // still close the dialog.
    gtk_widget_show_all(dialog);
  }

  void close_dialog() {
    if (!dialog_) return;
    GtkWidget* dialog = dialog_;
    // Cleared before destroying, because that runs on_dialog_gone at once, and a nested
    // close_dialog must find nothing to do.
    dialog_ = nullptr;
    gtk_widget_destroy(dialog);
  }

  static void on_dialog_gone(GtkWidget* dialog, gpointer data) {
    auto* self = static_cast<ContentWatch*>(data);
    // The comparison keeps the end of an older dialog from clearing the pointer to a newer one.
    if (self->dialog_ == dialog) self->dialog_ = nullptr;
  }

  static void on_answer(GtkDialog*, int response, gpointer data) {
    auto* self = static_cast<ContentWatch*>(data);
    self->close_dialog();
    if (response == reload_response) {
      log_line("the user chose to reload the page that stopped answering");
      // Emits web-process-terminated, whose handler loads the page again.
      webkit_web_view_terminate_web_process(self->view_);
      return;
    }
    log_line("the user chose to wait for the page");
    // The property has not changed, so no notification would start the timer again; without this,
    // a page that stays silent would never be asked about again.
    if (!webkit_web_view_get_is_web_process_responsive(self->view_)) self->wait_before_asking();
  }

  GtkWindow* window_;
  WebKitWebView* view_;
  std::string front_page_;
  ContentEndings endings_;
  guint waiting_ = 0;
  GtkWidget* dialog_ = nullptr;
};

}  // namespace

// Call this once for each view: the key holds one watch, and storing another deletes the former
// while the view's signals still point to it.
void watch_web_content(GtkWindow* window, WebKitWebView* view, std::string front_page) {
  auto* watch = new ContentWatch(window, view, std::move(front_page));
  // The view owns the watch: both go together, and with them the handlers below.
  g_object_set_data_full(G_OBJECT(view), "zuno-content-watch", watch,
                         [](gpointer data) { delete static_cast<ContentWatch*>(data); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&ContentWatch::on_ended), watch);
  g_signal_connect(view, "notify::is-web-process-responsive",
                   G_CALLBACK(&ContentWatch::on_responsive_changed), watch);
}

}  // namespace zuno::shell
