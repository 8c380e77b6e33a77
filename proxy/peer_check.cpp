#include "proxy/peer_check.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace zuno {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// Everything the checker reads and remembers, and the one thread that touches it.
struct PeerChecker::Owner {
  // A check that the likely places did not settle, waiting for a full scan.
  struct Waiting {
    std::uint64_t inode;
    Clock::time_point arrived;
    asio::steady_timer answered;
    bool held = false;
    // The scan may run to its end before the check starts waiting (co_spawn starts it at once
    // on this thread): a check finds its answer here, or waits for the timer's cancellation.
    bool done = false;

    void answer(bool is_held) {
      held = held || is_held;
      done = true;
      answered.cancel();
    }
  };
  using Checks = std::vector<std::shared_ptr<Waiting>>;

  Owner(pid_t root, SocketLookup lookup)
      : tree(root),
        lookup(std::move(lookup)),
        uid(::getuid()),
        work(asio::make_work_guard(context)),
        scan_timer(context) {}

  // Full scans allowed now: up to the burst, one more per interval.
  double scans_allowed(Clock::time_point now) {
    scan_allowance = std::min<double>(
        full_scan_burst,
        scan_allowance + std::chrono::duration<double>(now - allowance_at) / full_scan_interval);
    allowance_at = now;
    return scan_allowance;
  }

  asio::io_context context{1};
  ProcessTree tree;
  SocketLookup lookup;
  const std::uint32_t uid;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Waiting for a full scan of the known processes.
  Checks waiting;
  // Not held by the known processes: waiting for the member list to be read again.
  Checks unlisted;
  double scan_allowance = full_scan_burst;
  Clock::time_point allowance_at = Clock::now();
  Clock::time_point last_refresh{};
  bool scanning = false;
  asio::steady_timer scan_timer;
  std::thread thread;
};

std::shared_ptr<PeerChecker> PeerChecker::start(pid_t root, SocketLookup lookup) {
  auto owner = std::make_unique<Owner>(root, std::move(lookup));
  Owner* raw = owner.get();
  std::shared_ptr<PeerChecker> checker(new PeerChecker(std::move(owner)));
  raw->thread = std::thread([raw] { raw->context.run(); });
  return checker;
}

PeerChecker::PeerChecker(std::unique_ptr<Owner> owner) : owner_(std::move(owner)) {}

PeerChecker::~PeerChecker() {
  owner_->work.reset();
  owner_->context.stop();
  // The last reference can go on the owner's own thread, in a check's last step.
  if (owner_->thread.get_id() == std::this_thread::get_id()) {
    owner_->thread.detach();
    // The thread returns from run() without touching the owner again; it must outlive it.
    (void)owner_.release();
  } else if (owner_->thread.joinable()) {
    owner_->thread.join();
  }
}

asio::awaitable<bool> PeerChecker::admits(const asio::ip::tcp::socket& connection) {
  std::optional<SocketAddressPair> peer = peer_address_pair(connection);
  if (!peer) co_return false;
  co_return co_await admits(*peer);
}

asio::awaitable<bool> PeerChecker::admits(SocketAddressPair peer) {
  // Runs on the owner's thread; everything below touches the tree and the lookup only there.
  auto decide = [](std::shared_ptr<PeerChecker> self,
                   SocketAddressPair peer) -> asio::awaitable<bool> {
    Owner& owner = *self->owner_;
    const Clock::time_point arrived = Clock::now();
    std::optional<SocketRecord> record = owner.lookup(peer);
    if (!record || record->pair != peer || record->inode == 0) co_return false;
    // Another user's process is never one of ours: refused without a look at any process.
    if (record->uid != owner.uid) co_return false;
    if (owner.tree.find_in_likely_places(record->inode)) co_return true;

    auto waiting = std::make_shared<Owner::Waiting>(Owner::Waiting{
        record->inode, arrived, asio::steady_timer(owner.context, Clock::time_point::max())});
    owner.waiting.push_back(waiting);
    if (owner.scanning) {
      // The scanner sleeps until its next scan is allowed; this one may be allowed now.
      owner.scan_timer.cancel();
    } else {
      owner.scanning = true;
      asio::co_spawn(owner.context, scan_for_waiting(self), asio::detached);
    }
    if (!waiting->done) co_await waiting->answered.async_wait(as_tuple);
    co_return waiting->held;
  };
  auto [failure, admitted] =
      co_await asio::co_spawn(owner_->context, decide(shared_from_this(), peer), as_tuple);
  co_return !failure && admitted;
}

asio::awaitable<void> PeerChecker::scan_for_waiting(std::shared_ptr<PeerChecker> self) {
  Owner& owner = *self->owner_;
  auto inodes_of = [](const Owner::Checks& checks) {
    std::vector<std::uint64_t> inodes;
    inodes.reserve(checks.size());
    for (const auto& check : checks) inodes.push_back(check->inode);
    return inodes;
  };
  auto answer_found = [](const Owner::Checks& checks) {
    return [&checks](std::uint64_t inode) {
      // Answered at once: a scan for many strangers may go on for a while yet.
      for (const auto& check : checks) {
        if (check->inode == inode) check->answer(true);
      }
    };
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!owner.waiting.empty() && owner.scans_allowed(now) >= 1) {
      owner.scan_allowance -= 1;
      ++self->full_scans_;
      // Every check in the batch arrived before the scan starts.
      Owner::Checks batch = std::exchange(owner.waiting, {});
      owner.tree.find_everywhere(inodes_of(batch), answer_found(batch));
      for (auto& check : batch) {
        if (!check->done) owner.unlisted.push_back(std::move(check));
      }
      continue;
    }
    if (!owner.unlisted.empty() && now >= owner.last_refresh + member_refresh_interval) {
      owner.last_refresh = now;
      const std::size_t first_new = owner.tree.refresh_members();
      // Only a list read after a check arrived can say its peer's process is not in the tree.
      Owner::Checks batch;
      std::erase_if(owner.unlisted, [&](std::shared_ptr<Owner::Waiting>& check) {
        if (check->arrived > now) return false;
        batch.push_back(std::move(check));
        return true;
      });
      owner.tree.find_everywhere(inodes_of(batch), answer_found(batch), first_new);
      for (const auto& check : batch) check->answer(false);
      continue;
    }
    if (owner.waiting.empty() && owner.unlisted.empty()) break;
    // Asleep until a scan or a refresh is allowed; a new arrival wakes it earlier.
    Clock::time_point next = Clock::time_point::max();
    if (!owner.waiting.empty()) {
      next = now + std::chrono::duration_cast<Clock::duration>(full_scan_interval *
                                                               (1 - owner.scan_allowance));
    }
    if (!owner.unlisted.empty()) next = std::min(next, owner.last_refresh + member_refresh_interval);
    owner.scan_timer.expires_at(next);
    co_await owner.scan_timer.async_wait(as_tuple);
  }
  owner.scanning = false;
}

PeerCheck process_tree_peers(pid_t root, SocketLookup lookup) {
  std::shared_ptr<PeerChecker> checker = PeerChecker::start(root, std::move(lookup));
  return [checker](const asio::ip::tcp::socket& connection) { return checker->admits(connection); };
}

PeerCheck process_tree_peers(pid_t root) {
  // Used on the checker's thread only: the netlink socket serves one thread at a time.
  auto diag = std::make_shared<SocketDiag>();
  SocketLookup lookup;
  if (diag->available()) {
    lookup = [diag](const SocketAddressPair& pair) { return diag->find(pair); };
  } else {
    lookup = find_in_tcp_tables;
  }
  return process_tree_peers(root, std::move(lookup));
}

}  // namespace zuno
