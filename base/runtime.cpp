/*
 * Runs one asio io_context per thread and keeps a process-wide map from each context to the
 * Runtime that owns it. The constructor fills the map before it starts a thread, so a task on a
 * loop can already find its runtime through next_loop, which looks up the executor's context and
 * moves on to that runtime's next loop. The map and its lock are shared by all instances, and the
 * destructor erases its entries only after its threads have ended.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "base/no_destructor.h"

namespace zuno {
namespace {

std::mutex owners_lock;
std::unordered_map<const asio::execution_context*, Runtime*>& owners() {
  static auto* const map = new std::unordered_map<const asio::execution_context*, Runtime*>();
  return *map;
}

}  // namespace

Runtime::Runtime(unsigned loop_count) {
  // At least one loop must exist, because executor() takes a remainder by the loop count.
  loop_count = std::max(1u, loop_count);
  loops_.reserve(loop_count);
  for (unsigned i = 0; i < loop_count; ++i) loops_.push_back(std::make_unique<Loop>());
  {
    std::lock_guard guard(owners_lock);
    for (auto& loop : loops_) owners()[&loop->context] = this;
  }
  for (auto& loop : loops_) {
    loop->thread = std::thread([context = &loop->context] {
      pthread_setname_np(pthread_self(), "zuno-loop");
      try {
        context->run();
      } catch (...) {
        fatal("runtime worker failed: " + describe_exception(std::current_exception()));
      }
    });
  }
}

Runtime::~Runtime() {
  for (auto& loop : loops_) {
    // Dropping the work guard alone would let run() go on while work is pending; stop() makes it
    // return without finishing that work. All loops are told to stop before the first join.
    loop->keep_running.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
  std::lock_guard guard(owners_lock);
  for (auto& loop : loops_) owners().erase(&loop->context);
}

asio::any_io_executor Runtime::executor() {
  // With 3 loops, counter values 0, 1, 2, 3 pick loops 0, 1, 2, 0.
  std::size_t loop = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[loop]->context.get_executor();
}

Runtime* Runtime::owning(const asio::execution_context& context) {
  std::lock_guard guard(owners_lock);
  auto found = owners().find(&context);
  return found == owners().end() ? nullptr : found->second;
}

asio::any_io_executor next_loop(const asio::any_io_executor& executor) {
  Runtime* owner = Runtime::owning(asio::query(executor, asio::execution::context));
  return owner ? owner->executor() : executor;
}

Runtime& runtime() {
  // Never destroyed: detached tasks may still run while static destructors would.
  static NoDestructor<std::unique_ptr<Runtime>> shared([] {
    // hardware_concurrency() may return 0 when the count is unknown.
    unsigned loops = std::max(2u, std::thread::hardware_concurrency());
    try {
      return std::make_unique<Runtime>(loops);
    } catch (const std::exception& error) {
      fatal(std::string("unable to create the async runtime: ") + error.what());
    }
  }());
  return **shared;
}

}  // namespace zuno
