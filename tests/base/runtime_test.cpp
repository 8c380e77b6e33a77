/*
 * Checks that the shared runtime runs tasks on more than one thread, and that uncaught exceptions
 * and fatal errors end the process with code 70 and a message on stderr. The fatal cases are death
 * tests: the statement runs in a child process, whose exit code and stderr are then matched.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace zuno {
namespace {

TEST(Runtime, SharedRuntimeHasSeveralWorkers) {
  // Two tasks that each wait for the other can only finish on two different threads.
  std::promise<std::thread::id> first, second;
  std::atomic<int> arrived{0};
  auto rendezvous = [&](std::promise<std::thread::id>& out) -> asio::awaitable<void> {
    ++arrived;
    // The wait spins without co_await, so it holds its worker thread. With a single worker the
    // first task would time out, the second would then run on the same thread, and the test would
    // fail on equal ids rather than hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    out.set_value(std::this_thread::get_id());
    co_return;
  };
  spawn_detached(rendezvous(first));
  spawn_detached(rendezvous(second));
  auto a = first.get_future().get();
  auto b = second.get_future().get();
  EXPECT_EQ(arrived.load(), 2);
  EXPECT_NE(a, b);
}

TEST(RuntimeDeathTest, ThrowingTaskIsFatalNotSilent) {
  // The sleep gives a worker time to run the task. Exit code 0 is reached only if the exception
  // did not end the process, and it fails the match on 70.
  EXPECT_EXIT(
      {
        Runtime local(2);
        spawn_detached(local.executor(), []() -> asio::awaitable<void> {
          throw std::runtime_error("invariant broken");
          co_return;
        }());
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::exit(0);
      },
      ::testing::ExitedWithCode(70), "task failed: invariant broken");
}

TEST(FatalDeathTest, WritesMessageAndEndsWithoutUnwinding) {
  // Any unwinding would add a line to stderr, which the pattern below, anchored at both ends,
  // would not match.
  struct NoticesUnwinding {
    ~NoticesUnwinding() { std::fputs("unwound\n", stderr); }
  };
  EXPECT_EXIT(
      {
        NoticesUnwinding guard;
        fatal("unable to create thread with 8MiB stack: out of memory");
      },
      ::testing::ExitedWithCode(70), "^unable to create thread with 8MiB stack: out of memory\n$");
}

// Throws one call below the noexcept lambda, so the exception has to try to leave that lambda,
// which is what calls std::terminate.
[[noreturn]] void throw_length_error(const char* message) {
  throw std::length_error(message);
}

// An exception that nothing catches, wherever it ends up calling std::terminate, goes through the
// fatal path with its message instead of aborting silently.
TEST(FatalDeathTest, TerminateEndsThroughFatalWithTheExceptionsMessage) {
  // `raise` is a plain function pointer, so the lambdas stored in it cannot capture anything.
  struct Case {
    const char* name;
    void (*raise)();
    const char* message;
  };
  const Case cases[] = {
      {"a thread's top",
       [] { std::thread([] { throw std::runtime_error("thrown on a thread"); }).join(); },
       "^host: thrown on a thread\n$"},
      {"a noexcept function", []() noexcept { throw_length_error("thrown through noexcept"); },
       "^host: thrown through noexcept\n$"},
      {"not a standard exception", [] { std::thread([] { throw 42; }).join(); },
       "^host: unknown exception\n$"},
      {"no exception at all", [] { std::terminate(); },
       "^host: terminate called without an exception\n$"},
  };
  for (const Case& c : cases) {
    // The terminate handler is installed in the child process, so it affects neither the next case
    // nor the other tests.
    EXPECT_EXIT(
        {
          end_fatally_on_terminate("host: ");
          c.raise();
          std::exit(0);
        },
        ::testing::ExitedWithCode(70), c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace zuno
