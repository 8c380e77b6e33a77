// The loop set: one ProfileLoop per profile on each io_context that sends with it, made on first
// use there, and every loop told of network changes.
#include "http/context_loops.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/no_destructor.h"
#include "http/network_watch.h"
#include "http/profile_loop.h"

namespace zuno::http::detail {
namespace {

// Every loop of every profile, for telling them of network changes from another thread. A loop
// leaves when its io_context shuts down, so nothing is posted to a context that is gone.
class LoopRegistry {
 public:
  void join(asio::io_context& context, const std::shared_ptr<ProfileLoop>& loop) {
    std::lock_guard guard(lock_);
    loops_.push_back({&context, loop, loop.get()});
  }
  void leave(const ProfileLoop* loop) {
    std::lock_guard guard(lock_);
    std::erase_if(loops_, [&](const Entry& entry) { return entry.raw == loop; });
  }
  void network_changed() {
    std::lock_guard guard(lock_);
    for (const Entry& entry : loops_) {
      asio::post(*entry.context, [weak = entry.loop] {
        if (auto loop = weak.lock(); loop && !loop->shut()) loop->on_network_change();
      });
    }
  }

 private:
  struct Entry {
    asio::io_context* context;
    std::weak_ptr<ProfileLoop> loop;
    const ProfileLoop* raw;
  };
  std::mutex lock_;
  std::vector<Entry> loops_;
};

LoopRegistry& loop_registry() {
  static NoDestructor<LoopRegistry> registry;
  return *registry;
}

// Started with the first loop; it lives as long as the process.
void watch_network() {
  static NoDestructor<NetworkWatch> watch([] { network_changed(); });
}

// The ProfileLoop of every profile used on one io_context, shut down with it.
class ContextLoops : public asio::io_context::service {
 public:
  inline static asio::io_context::id id;

  explicit ContextLoops(asio::io_context& owner) : service(owner), context_(&owner) {
    // Creating a timer and a socket first registers asio's own services before this one, so
    // they are still there while this one shuts down and closes its sockets.
    asio::steady_timer timer(*context_);
    asio::posix::stream_descriptor descriptor(*context_);
  }

  std::shared_ptr<ProfileLoop> loop_for(const std::shared_ptr<ProfileCore>& core) {
    for (auto& [key, loop] : loops_) {
      if (key == core.get()) return loop;
    }
    watch_network();
    auto loop = std::make_shared<ProfileLoop>(*context_, core);
    loop_registry().join(*context_, loop);
    loops_.emplace_back(core.get(), loop);
    return loop;
  }

 private:
  void shutdown() override {
    for (auto& [key, loop] : loops_) {
      loop_registry().leave(loop.get());
      loop->shut_down();
    }
    loops_.clear();
  }

  asio::io_context* context_;
  std::vector<std::pair<ProfileCore*, std::shared_ptr<ProfileLoop>>> loops_;
};

}  // namespace

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (auto* plain = executor.target<Plain>()) return &plain->context();
  if (auto* strand = executor.target<asio::strand<Plain>>())
    return &strand->get_inner_executor().context();
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

std::shared_ptr<ProfileLoop> loop_on(const asio::any_io_executor& executor,
                                     const std::shared_ptr<ProfileCore>& core) {
  asio::io_context* context = io_context_of(executor);
  if (!context) fatal("the HTTP client runs on an io_context's executor only");
  return asio::use_service<ContextLoops>(*context).loop_for(core);
}

}  // namespace zuno::http::detail

namespace zuno::http {

void network_changed() {
  detail::loop_registry().network_changed();
}

}  // namespace zuno::http
