#include "shell/main_thread.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

namespace {

// The main thread's time on a CPU and waiting for one, in nanoseconds, as the scheduler counts
// them (the first two fields of schedstat).
struct ThreadTimes {
  unsigned long long on_cpu = 0;
  unsigned long long waiting = 0;
};

ThreadTimes main_thread_times() {
  ThreadTimes times;
  if (std::FILE* in = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(in, "%llu %llu", &times.on_cpu, &times.waiting) != 2) times = {};
    std::fclose(in);
  }
  return times;
}

}  // namespace

void record_main_loop_stalls(const char* path) {
  // The file stays open for the life of the process: the measurements end with it.
  std::FILE* out = std::fopen(path, "a");
  if (!out) return;
  struct Watch {
    std::FILE* out;
    gint64 last;
    ThreadTimes times;
  };
  g_timeout_add_full(
      G_PRIORITY_HIGH, 5,
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        gint64 now = g_get_monotonic_time();
        gint64 gap = now - watch->last;
        watch->last = now;
        ThreadTimes times = main_thread_times();
        if (gap > 20000) {
          // Beside the gap: how much of it the thread spent working, and how much waiting for
          // a CPU, which tells the loop's own work from a machine too busy to run it.
          std::fprintf(watch->out, "%lld %.1f %.1f %.1f\n",
                       static_cast<long long>(g_get_real_time() / 1000), gap / 1000.0,
                       (times.on_cpu - watch->times.on_cpu) / 1e6,
                       (times.waiting - watch->times.waiting) / 1e6);
          std::fflush(watch->out);
        }
        watch->times = times;
        return G_SOURCE_CONTINUE;
      },
      new Watch{out, g_get_monotonic_time(), main_thread_times()}, nullptr);
}

}  // namespace zuno::shell

namespace zuno::shell {

void trace_call_bytes(const char* event, std::string_view id, std::size_t offset) {
  // Opened once, on first use, and kept for the life of the process; several threads may write.
  static std::FILE* out = [] {
    const char* path = std::getenv("ZUNO_CALL_BYTES_TRACE");
    return path ? std::fopen(path, "a") : nullptr;
  }();
  if (!out) return;
  std::fprintf(out, "%.3f %s %.*s %zu\n", g_get_real_time() / 1000.0, event,
               static_cast<int>(id.size()), id.data(), offset);
  std::fflush(out);
}

}  // namespace zuno::shell
