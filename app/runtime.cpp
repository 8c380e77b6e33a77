/*
 * Runs one asio context on a fixed set of worker threads, and builds the shared instance on first
 * use.
 */
#include "app/runtime.h"

#include <algorithm>
#include <stdexcept>

namespace zuno {

// The work guard exists before the workers start; without it, run() would return as soon as no
// work was left.
Runtime::Runtime(unsigned worker_count)
    : context_(static_cast<int>(worker_count)), keep_running_(context_.get_executor()) {
  workers_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    workers_.emplace_back([this] {
      try {
        context_.run();
      } catch (...) {
        fatal("runtime worker failed: " + describe_exception(std::current_exception()));
      }
    });
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  // Makes run() return without waiting for queued work, so the joins can finish.
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

Runtime& runtime() {
  // Never destroyed: detached tasks may still run while static destructors would.
  static Runtime* const shared = [] {
    // hardware_concurrency may return 0, which still gives two workers.
    unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    try {
      return new Runtime(workers);
    } catch (const std::exception& error) {
      fatal(std::string("unable to create the async runtime: ") + error.what());
    }
  }();
  return *shared;
}

}  // namespace zuno
