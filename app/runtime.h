#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/fatal.h"

namespace zuno {

// A multi-threaded asio runtime. The process-wide one (`runtime()`) is created on first use and
// never torn down; tests may build their own instances.
class Runtime {
 public:
  explicit Runtime(unsigned worker_count);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Only test instances are ever destroyed: stops the workers and joins them.
  ~Runtime();

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

Runtime& runtime();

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
