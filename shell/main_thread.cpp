#include "shell/main_thread.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zuno::shell {

bool is_main_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

void run_on_main_thread(std::function<void()> work) {
  if (is_main_thread()) {
    work();
    return;
  }
  // The source owns the work from here on; GLib destroys it on the main thread after the run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zuno::shell
