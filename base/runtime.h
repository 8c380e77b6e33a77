#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"

namespace zuno {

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

  // The loops taken in turn: consecutive tasks land on different threads.
  asio::any_io_executor executor();
  asio::any_io_executor executor(std::size_t loop) { return loops_[loop]->context.get_executor(); }
  asio::io_context& context(std::size_t loop = 0) { return loops_[loop]->context; }
  std::size_t loop_count() const { return loops_.size(); }

  // The runtime whose loop runs `context`, or null for a context of no runtime.
  static Runtime* owning(const asio::execution_context& context);

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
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
