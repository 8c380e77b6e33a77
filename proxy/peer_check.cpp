#include "proxy/peer_check.h"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime.h"

namespace zuno {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Descriptors a scan reads before the checks that came meanwhile take their first look: a tenth
// of a millisecond or so.
constexpr std::size_t scan_slice_reads = 32;

}  // namespace

// Everything the checker reads and remembers, and the one thread that touches it. Its coroutines
// run on that thread; the outermost ones hold the checker (`keep`) until they end.
struct PeerChecker::Owner {
  // One check, from its first look to its answer.
  struct Pending {
    Pending(std::uint64_t inode, Clock::time_point arrived, asio::io_context& context)
        : inode(inode),
          deadline(arrived + check_deadline),
          answered(context, Clock::time_point::max()) {}

    bool settled() const { return held.has_value(); }

    // The first answer stands.
    void settle(bool is_held) {
      if (held) return;
      held = is_held;
      answered.cancel();
    }

    // The first look did not settle it: from now on its deadline counts.
    void wait_for_scans() { answered.expires_at(deadline); }

    const std::uint64_t inode;
    const Clock::time_point deadline;
    // Cancelled by the answer, or by wait_for_scans, after which it expires at the deadline.
    asio::steady_timer answered;
    std::optional<bool> held;
  };
  using Checks = std::vector<std::shared_ptr<Pending>>;
  using Keep = std::shared_ptr<PeerChecker>;

  Owner(pid_t root, SocketLookup lookup)
      : tree(root),
        lookup(std::move(lookup)),
        uid(::getuid()),
        work(asio::make_work_guard(context)),
        scan_timer(context) {}

  asio::awaitable<bool> check(Keep keep, SocketAddressPair peer, Clock::time_point arrived);
  asio::awaitable<void> first_looks(Keep keep);
  void wake_scanner(Keep keep);
  asio::awaitable<void> settle_unsettled(Keep keep);
  asio::awaitable<void> full_scan();
  asio::awaitable<void> refresh_members();
  asio::awaitable<void> read_in_slices(ProcessTree::Scan scan, const Checks& batch);
  void drop_settled(Clock::time_point now);
  Clock::time_point next_due(Clock::time_point now) const;

  // Checks handed to the scans and not yet answered (or in the scan under way).
  std::size_t unsettled() const { return waiting.size() + unlisted.size() + in_scan; }

  // Full scans allowed now: up to the burst, one more per interval.
  double scans_allowed(Clock::time_point now) {
    scan_allowance = std::min<double>(
        full_scan_burst,
        scan_allowance + std::chrono::duration<double>(now - allowance_at) / full_scan_interval);
    allowance_at = now;
    return scan_allowance;
  }

  static std::vector<std::uint64_t> inodes_of(const Checks& checks) {
    std::vector<std::uint64_t> inodes;
    inodes.reserve(checks.size());
    for (const auto& check : checks) inodes.push_back(check->inode);
    return inodes;
  }

  // Answered as soon as found: a scan for many strangers may go on for a while yet. What a scan
  // finds counts only before the check's deadline: a check too late gets a refusal, never an
  // admission. What the first look finds counts whenever it comes.
  static std::function<void(std::uint64_t)> answer_found(const Checks& checks, bool by_scan) {
    return [&checks, by_scan](std::uint64_t inode) {
      const Clock::time_point now = Clock::now();
      for (const auto& check : checks) {
        if (check->inode == inode) check->settle(!by_scan || now < check->deadline);
      }
    };
  }

  // Declared before the context: a scan left open in a coroutine frame that the context
  // destroys still points into the tree.
  ProcessTree tree;
  SocketLookup lookup;
  const std::uint32_t uid;
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Looked up, waiting for their first look, which they take together.
  Checks to_look;
  // Waiting for a full scan of the known processes.
  Checks waiting;
  // Not held by the known processes: waiting for the member list to be read again.
  Checks unlisted;
  // The checks of the scan under way.
  std::size_t in_scan = 0;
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
  const Clock::time_point arrived = Clock::now();
  Owner& owner = *owner_;
  auto [failure, admitted] = co_await asio::co_spawn(
      owner.context, owner.check(shared_from_this(), peer, arrived), as_tuple);
  co_return !failure && admitted;
}

// Runs on the owner's thread, in the order the checks came.
asio::awaitable<bool> PeerChecker::Owner::check(Keep keep, SocketAddressPair peer,
                                                Clock::time_point arrived) {
  std::optional<SocketRecord> record = lookup(peer);
  if (!record || record->pair != peer || record->inode == 0) co_return false;
  // Another user's process is never one of ours: refused without a look at any process.
  if (record->uid != uid) co_return false;
  auto check = std::make_shared<Pending>(record->inode, arrived, context);
  to_look.push_back(check);
  if (to_look.size() == 1) spawn_detached(context.get_executor(), first_looks(std::move(keep)));
  // The first look answers or hands the check to the scans; then a scan answers, or the deadline.
  co_await check->answered.async_wait(as_tuple);
  if (!check->settled()) co_await check->answered.async_wait(as_tuple);
  check->settle(false);
  co_return *check->held;
}

// The likely places read once for all the checks looked up meanwhile: every one of them came
// before the reads, and under a flood they share them. What the look does not settle goes to the
// scans in the order the checks came, unless max_unsettled_checks wait there already or its
// deadline has passed.
asio::awaitable<void> PeerChecker::Owner::first_looks(Keep keep) {
  // After the checks queued now, which join this look.
  co_await asio::post(context, asio::use_awaitable);
  Checks batch = std::exchange(to_look, {});
  tree.find_in_likely_places(inodes_of(batch), answer_found(batch, false));
  const Clock::time_point now = Clock::now();
  drop_settled(now);
  for (auto& check : batch) {
    if (check->settled()) continue;
    if (unsettled() >= max_unsettled_checks || now >= check->deadline) {
      check->settle(false);
      continue;
    }
    check->wait_for_scans();
    waiting.push_back(std::move(check));
  }
  if (!waiting.empty()) wake_scanner(std::move(keep));
}

void PeerChecker::Owner::wake_scanner(Keep keep) {
  if (scanning) {
    // Asleep until its next scan is allowed: these checks may be allowed one now.
    scan_timer.cancel();
    return;
  }
  scanning = true;
  spawn_detached(context.get_executor(), settle_unsettled(std::move(keep)));
}

// Full scans and member refreshes until no check waits for them.
asio::awaitable<void> PeerChecker::Owner::settle_unsettled(Keep keep) {
  for (;;) {
    // The checks queued meanwhile take their first look before anything below.
    co_await asio::post(context, asio::use_awaitable);
    const Clock::time_point now = Clock::now();
    drop_settled(now);
    if (waiting.empty() && unlisted.empty()) break;
    if (!waiting.empty() && scans_allowed(now) >= 1) {
      scan_allowance -= 1;
      ++keep->full_scans_;
      co_await full_scan();
    } else if (!unlisted.empty() && now >= last_refresh + member_refresh_interval) {
      last_refresh = now;
      co_await refresh_members();
    } else {
      // Until a scan or a refresh is allowed; a new arrival wakes it earlier.
      scan_timer.expires_at(next_due(now));
      co_await scan_timer.async_wait(as_tuple);
    }
  }
  scanning = false;
}

// Every check in the batch came before the scan starts.
asio::awaitable<void> PeerChecker::Owner::full_scan() {
  Checks batch = std::exchange(waiting, {});
  co_await read_in_slices(tree.scan_everywhere(inodes_of(batch), answer_found(batch, true)), batch);
  for (auto& check : batch) {
    if (!check->settled()) unlisted.push_back(std::move(check));
  }
}

// Only a member list read after a check arrived can say its peer's process is not in the tree:
// every check here had a full scan that started after it arrived, and this list is read later.
asio::awaitable<void> PeerChecker::Owner::refresh_members() {
  const std::size_t first_new = tree.refresh_members();
  Checks batch = std::exchange(unlisted, {});
  co_await read_in_slices(
      tree.scan_everywhere(inodes_of(batch), answer_found(batch, true), first_new), batch);
  for (const auto& check : batch) check->settle(false);
}

// The checks that came meanwhile take their first look between two slices. A scan whose checks
// all have their answers (their deadlines came) ends there.
asio::awaitable<void> PeerChecker::Owner::read_in_slices(ProcessTree::Scan scan,
                                                         const Checks& batch) {
  in_scan = batch.size();
  while (!scan.advance(scan_slice_reads)) {
    co_await asio::post(context, asio::use_awaitable);
    const Clock::time_point now = Clock::now();
    bool open = false;
    for (const auto& check : batch) {
      if (now >= check->deadline) check->settle(false);
      open = open || !check->settled();
    }
    if (!open) break;
  }
  in_scan = 0;
}

// Checks past their deadline are answered here rather than by their timers, which may fire
// after a scan that would have found them.
void PeerChecker::Owner::drop_settled(Clock::time_point now) {
  for (Checks* queue : {&waiting, &unlisted}) {
    std::erase_if(*queue, [now](const std::shared_ptr<Pending>& check) {
      if (now >= check->deadline) check->settle(false);
      return check->settled();
    });
  }
}

Clock::time_point PeerChecker::Owner::next_due(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (!waiting.empty()) {
    next = now +
           std::chrono::duration_cast<Clock::duration>(full_scan_interval * (1 - scan_allowance));
  }
  if (!unlisted.empty()) next = std::min(next, last_refresh + member_refresh_interval);
  return next;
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
