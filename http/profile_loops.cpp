// The loop set: one ProfileLoop per profile on each io_context that sends with it, with the
// loop's spare easy handles and its share of the profile's idle connections.
#include "http/profile_loops.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/no_destructor.h"
#include "http/easy_setup.h"
#include "http/network_watch.h"
#include "http/transfer.h"

namespace zuno::http::detail {
namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* core) {
  static_cast<ProfileCore*>(core)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* core) {
  static_cast<ProfileCore*>(core)->locks[data].unlock();
}

// Every loop of every profile, for telling them of network changes from another thread. A loop
// leaves before its io_context goes (shut_down), so nothing is posted to a context that is gone.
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

// The ProfileLoops of every profile used on one io_context, shut down with it.
class ProfileLoops : public asio::io_context::service {
 public:
  inline static asio::io_context::id id;

  explicit ProfileLoops(asio::io_context& owner) : service(owner), context_(&owner) {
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
    for (auto& [key, loop] : loops_) loop->shut_down();
    loops_.clear();
  }

  asio::io_context* context_;
  std::vector<std::pair<ProfileCore*, std::shared_ptr<ProfileLoop>>> loops_;
};

}  // namespace

ProfileCore::ProfileCore(bool direct) : direct(direct), share(curl_share_init()) {
  if (!share) fatal("unable to build the HTTP client: out of memory");
  bool ok = curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &lock_share) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &unlock_share) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK;
  // Cookies make the jar; DNS answers and TLS sessions just save round trips.
  for (curl_lock_data data :
       {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) fatal("unable to build the HTTP client: cannot share the cookie jar");
}

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (auto* plain = executor.target<Plain>()) return &plain->context();
  if (auto* strand = executor.target<asio::strand<Plain>>())
    return &strand->get_inner_executor().context();
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

std::shared_ptr<ProfileLoop> profile_loop(const asio::any_io_executor& executor,
                                          const std::shared_ptr<ProfileCore>& core) {
  asio::io_context* context = io_context_of(executor);
  if (!context) fatal("the HTTP client runs on an io_context's executor only");
  return asio::use_service<ProfileLoops>(*context).loop_for(core);
}

ProfileLoop::ProfileLoop(asio::io_context& context, std::shared_ptr<ProfileCore> core)
    : core_(std::move(core)),
      curl_(
          context, [this](CURL* easy, CURLcode code) { on_hop_done(easy, code); },
          [this] { drain_.drain(); }, [this] { publish_idle(); }),
      drain_(context, curl_),
      trim_timer_(context) {}

ProfileLoop::~ProfileLoop() {
  shut_down();
}

void ProfileLoop::shut_down() {
  if (shut_) return;
  shut_ = true;
  loop_registry().leave(this);
  trim_timer_.cancel();
  drain_.stop();
  core_->idle.publish(&context(), {});
  for (auto& [easy, transfer] : active_) {
    curl_.remove(easy);
    transfer->in_multi = false;
  }
  active_.clear();
  spare_easy_.clear();
}

CurlEasy ProfileLoop::take_easy() {
  if (!spare_easy_.empty()) {
    CurlEasy easy = std::move(spare_easy_.back());
    spare_easy_.pop_back();
    return easy;
  }
  CurlEasy easy =
      new_easy_handle(core_->share.get(), &ProfileLoop::on_header, &ProfileLoop::on_body);
  if (easy) curl_.adopt(easy.get());
  return easy;
}

void ProfileLoop::give_back(CurlEasy easy) {
  if (easy && !shut_ && spare_easy_.size() < max_spare_easy) {
    spare_easy_.push_back(std::move(easy));
  }
}

void ProfileLoop::publish_idle() {
  if (shut_) return;
  core_->idle.publish(&context(), curl_.idle_by_origin());
  if (core_->idle.over_limit() > 0 && curl_.idle_count() > 0) trim_idle_soon();
}

// Connections that have stayed idle for a while beyond the profile's limit are ended here, the
// longest idle first; a burst of requests reuses its connections before they are looked at.
void ProfileLoop::trim_idle_soon() {
  if (trim_armed_) return;
  trim_armed_ = true;
  trim_timer_.expires_after(idle_grace);
  trim_timer_.async_wait([this](const std::error_code& error) {
    if (error || shut_) return;
    trim_armed_ = false;
    const int over = core_->idle.over_limit();
    if (over == 0) return;
    curl_.end_idle(over, idle_grace);
    if (core_->idle.over_limit() > 0 && curl_.idle_count() > 0) trim_idle_soon();
  });
}

}  // namespace zuno::http::detail

namespace zuno::http {

void network_changed() {
  detail::loop_registry().network_changed();
}

}  // namespace zuno::http
