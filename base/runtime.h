#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"

namespace zuno {

// Whether a loop is taken up by work that comes back turn after turn: a body that arrives as
// fast as the loop takes it runs a share of it at every turn. Work placed on such a loop waits
// a share at each of its own steps (the request head, the hop back from the peer check, the
// service's answer), so new work goes to a loop that is not, while there is one. The loop marks
// itself at every full share; the mark lapses a while after the last one, when its stream has
// ended or slowed to its reader's pace. Read from any thread.
class LoopLoad {
 public:
  using Clock = std::chrono::steady_clock;
  // Long beside a share's turn (a fraction of a millisecond), so that a stream that keeps going
  // keeps its loop marked whatever the other work between its shares.
  static constexpr std::chrono::milliseconds busy_hold{50};

  void note_busy(Clock::time_point now) {
    busy_until_.store((now + busy_hold).time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool busy(Clock::time_point now) const {
    return now.time_since_epoch().count() < busy_until_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> busy_until_{0};
};

// A set of event loops: one io_context per loop, each run by a thread of its own, so everything
// a task touches through its executor stays on one thread. The process-wide one (`runtime()`)
// has a loop per core, is created on first use and never torn down; tests may build their own.
class Runtime {
 public:
  explicit Runtime(unsigned loop_count);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Only test instances are ever destroyed: stops the loops and joins them.
  ~Runtime();

  // The loops taken in turn, passing over busy ones (see LoopLoad) while another is not:
  // consecutive tasks land on different threads.
  asio::any_io_executor executor();
  asio::any_io_executor executor(std::size_t loop) { return loops_[loop]->context.get_executor(); }
  asio::io_context& context(std::size_t loop = 0) { return loops_[loop]->context; }
  std::size_t loop_count() const { return loops_.size(); }

  // The runtime whose loop runs `context`, or null for a context of no runtime.
  static Runtime* owning(const asio::execution_context& context);
  // The load of the runtime's loop that runs `context`, or null for a context of no runtime.
  // It lives as long as the runtime.
  static LoopLoad* load_of(const asio::execution_context& context);

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
    LoopLoad load;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

Runtime& runtime();

// The next loop of the runtime that runs `executor`, for spreading new work (an accepted
// connection) over the loops; `executor` itself when no runtime runs it.
asio::any_io_executor next_loop(const asio::any_io_executor& executor);

// Spawns a task that nothing waits for. A task that throws is a broken invariant: asio's own
// `detached` would swallow the exception, so this ends the process instead.
template <class Executor>
void spawn_detached(Executor executor, asio::awaitable<void> task) {
  asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr error) {
    if (error) fatal("task failed: " + describe_exception(error));
  });
}

inline void spawn_detached(asio::awaitable<void> task) {
  spawn_detached(runtime().executor(), std::move(task));
}

}  // namespace zuno
