/*
 * Checks that work given to run_on_main_thread runs at once when the caller is already on the main
 * thread, and otherwise waits until that thread iterates the default GLib context, which then also
 * destroys what the work captured.
 */
#include "shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace zuno::shell {
namespace {

TEST(RunOnMainThread, RunsAtOnceWhenCalledThere) {
  ASSERT_TRUE(is_main_thread());
  bool ran = false;
  run_on_main_thread([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// What a page call's reply holds must be given back on the main thread too, not only used there.
TEST(RunOnMainThread, WorkFromAWorkerRunsAndIsDestroyedOnTheMainThread) {
  // The worker flag starts out true, so a worker that never stored its answer would fail the check
  // after the join.
  struct Seen {
    std::atomic<bool> worker_was_main{true};
    std::atomic<bool> ran{false};
    std::atomic<bool> ran_on_main{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_on_main{false};
  } seen;
  struct Witness {
    explicit Witness(Seen& seen) : seen(seen) {}
    Witness(const Witness&) = delete;
    Seen& seen;
    ~Witness() {
      // Stored before `destroyed`, because the waiting loop stops as soon as it sees that flag.
      seen.destroyed_on_main = is_main_thread();
      seen.destroyed = true;
    }
  };

  std::thread worker([&] {
    seen.worker_was_main = is_main_thread();
    run_on_main_thread([witness = std::make_shared<Witness>(seen)] {
      witness->seen.ran_on_main = is_main_thread();
      witness->seen.ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(seen.worker_was_main);
  // Nothing runs until the main loop turns.
  EXPECT_FALSE(seen.ran);
  EXPECT_FALSE(seen.destroyed);

  // Iterating without blocking keeps the ten-second limit effective even if no work ever arrives.
  gint64 give_up = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!seen.destroyed && g_get_monotonic_time() < give_up) {
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_TRUE(seen.ran);
  EXPECT_TRUE(seen.ran_on_main);
  EXPECT_TRUE(seen.destroyed);
  EXPECT_TRUE(seen.destroyed_on_main);
}

}  // namespace
}  // namespace zuno::shell
