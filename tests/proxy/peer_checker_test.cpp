// The peer checker as its callers see it: many checks at once from several loops, answered
// right with few full scans of the tree; a slow look-up that never holds up the loop that asked;
// and under a flood, the likely places answered first and never refused, while checks beyond the
// bound or past their deadline are refused.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "proxy/peer_check.h"

namespace zuno {
namespace {

// Connected loopback pairs made by this process: the client ends are held by the test, which is
// the root of the checker's tree.
class LoopbackPairs {
 public:
  explicit LoopbackPairs(int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, count + 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    for (int i = 0; i < count; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
      sockaddr_in local{};
      socklen_t local_length = sizeof local;
      ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_length);
      clients_.push_back(client);
      // The client socket's own address pair: what the proxy asks about for its peer.
      peers_.push_back(SocketAddressPair{local.sin_addr.s_addr, ntohs(local.sin_port),
                                         address.sin_addr.s_addr, ntohs(address.sin_port)});
    }
  }
  ~LoopbackPairs() {
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  const std::vector<SocketAddressPair>& peers() const { return peers_; }

 private:
  int listener_ = -1;
  std::vector<int> clients_;
  std::vector<SocketAddressPair> peers_;
};

TEST(PeerChecker, ManyChecksAtOnceFromSeveralLoopsAreAnsweredRightWithFewFullScans) {
  // All of them may wait for scans at once (a new checker knows no process yet): as many as the
  // bound allows, beyond which they would be refused (below).
  constexpr int insiders = max_unsettled_checks / 2, outsiders = max_unsettled_checks / 2;
  LoopbackPairs pairs(insiders + outsiders);
  ASSERT_EQ(pairs.peers().size(), std::size_t{insiders + outsiders});
  // The outsiders' sockets are said to be ones no process of the tree holds, as a stranger's
  // are: only a full scan can say no to them.
  std::set<std::uint16_t> outsider_ports;
  for (int i = insiders; i < insiders + outsiders; ++i) {
    outsider_ports.insert(pairs.peers()[i].local_port);
  }
  auto diag = std::make_shared<SocketDiag>();
  ASSERT_TRUE(diag->available());
  auto checker = PeerChecker::start(::getpid(), [&](const SocketAddressPair& pair) {
    auto record = diag->find(pair);
    if (record && outsider_ports.count(pair.local_port)) record->inode += 4'000'000'000'000ull;
    return record;
  });

  Runtime loops(4);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::promise<bool>> answers(insiders + outsiders);
  std::vector<std::future<bool>> answered;
  for (auto& answer : answers) answered.push_back(answer.get_future());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto ask = [](std::shared_ptr<PeerChecker> checker, SocketAddressPair peer,
                  std::promise<bool>* answer) -> asio::awaitable<void> {
      answer->set_value(co_await checker->admits(peer));
    };
    asio::co_spawn(loops.executor(i % 4), ask(checker, pairs.peers()[i], &answers[i]),
                   asio::detached);
  }
  for (std::size_t i = 0; i < answered.size(); ++i) {
    ASSERT_EQ(answered[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    EXPECT_EQ(answered[i].get(), i < insiders) << i;
  }
  // Each outsider alone would have cost a full scan; those that arrive while none is allowed
  // wait for the next together: a burst, then one per interval.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::size_t allowed = full_scan_burst + 1 + elapsed / full_scan_interval;
  EXPECT_GE(checker->full_scans(), 1u);
  EXPECT_LE(checker->full_scans(), allowed);
  EXPECT_LT(checker->full_scans(), std::size_t{outsiders});
}

TEST(PeerChecker, ASlowLookUpNeverHoldsUpTheLoopThatAsked) {
  auto checker = PeerChecker::start(::getpid(), [](const SocketAddressPair&) {
    // /proc on a loaded machine, or a tree of many descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::optional<SocketRecord>();
  });
  asio::io_context loop;
  std::atomic<int> ticks{0};
  bool done = false, admitted = true;
  asio::steady_timer tick(loop);
  std::function<void()> arm = [&] {
    tick.expires_after(std::chrono::milliseconds(10));
    tick.async_wait([&](std::error_code error) {
      if (error || done) return;
      ++ticks;
      arm();
    });
  };
  arm();
  auto ask = [&]() -> asio::awaitable<void> {
    admitted = co_await checker->admits(SocketAddressPair{1, 2, 3, 4});
    done = true;
    tick.cancel();
  };
  asio::co_spawn(loop, ask(), asio::detached);
  loop.run();
  EXPECT_FALSE(admitted);
  // 300 ms of look-up: the loop's timer kept firing all along.
  EXPECT_GE(ticks.load(), 10);
}

// A look-up that holds the checker's thread on a "holder" address pair until released, so that
// the checks asked for meanwhile queue up behind it, in the order they were asked for, as under
// a flood. Strangers' pairs are answered with sockets that no process holds; any other pair is
// looked up for real.
class HeldLookUp {
 public:
  static constexpr SocketAddressPair first_holder{1, 1, 1, 1};
  static constexpr SocketAddressPair second_holder{2, 2, 2, 2};

  static SocketAddressPair stranger(int i) {
    return {htonl(0x7f000002), static_cast<std::uint16_t>(10000 + i), htonl(0x7f000001), 1};
  }

  SocketLookup lookup() {
    return [this](const SocketAddressPair& pair) -> std::optional<SocketRecord> {
      for (Hold* hold : {&first_, &second_}) {
        if (pair == hold->pair) {
          hold->entered.set_value();
          hold->released.wait();
          return std::nullopt;
        }
      }
      if (pair.local_address == stranger(0).local_address) {
        return SocketRecord{pair, 4'000'000'000'000ull + pair.local_port, ::getuid()};
      }
      if (on_lookup) on_lookup(pair);
      return diag_.find(pair);
    };
  }

  // Holds on to the thread once the holder's check comes; released by release().
  struct Hold {
    explicit Hold(SocketAddressPair pair) : pair(pair) {}
    SocketAddressPair pair;
    std::promise<void> entered;
    std::promise<void> release_promise;
    std::shared_future<void> released = release_promise.get_future().share();
  };
  Hold& first() { return first_; }
  Hold& second() { return second_; }

  // Called on the checker's thread as a real pair is looked up.
  std::function<void(const SocketAddressPair&)> on_lookup;

 private:
  SocketDiag diag_;
  Hold first_{first_holder};
  Hold second_{second_holder};
};

// Checks asked for from one loop, in order: each one's asking reaches the checker before the next
// one's. Their answers are collected by index; all of them are awaited before it goes. The loop
// is never destroyed, as the app's are not: the checker's thread still touches a caller's loop
// just after handing it the answer.
class Asker {
 public:
  explicit Asker(std::shared_ptr<PeerChecker> checker) : checker_(std::move(checker)) {}
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;
  ~Asker() {
    for (std::size_t i = 0; i < answered_.size(); ++i) answer(i);
  }

  // Returns the index of the answer to come.
  std::size_t ask(SocketAddressPair peer) {
    answers_.push_back(std::make_unique<std::promise<bool>>());
    answered_.push_back(answers_.back()->get_future().share());
    auto check = [](std::shared_ptr<PeerChecker> checker, SocketAddressPair peer,
                    std::promise<bool>* answer) -> asio::awaitable<void> {
      answer->set_value(co_await checker->admits(peer));
    };
    asio::co_spawn(loop().executor(0), check(checker_, peer, answers_.back().get()),
                   asio::detached);
    return answered_.size() - 1;
  }

  // Waits until every check asked for so far has reached the checker.
  void all_asked() {
    std::promise<void> marker;
    asio::post(loop().executor(0), [&] { marker.set_value(); });
    marker.get_future().wait();
  }

  std::optional<bool> answer(std::size_t index) {
    if (answered_[index].wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return std::nullopt;
    }
    return answered_[index].get();
  }

 private:
  static Runtime& loop() {
    static Runtime* const shared = new Runtime(1);
    return *shared;
  }

  std::shared_ptr<PeerChecker> checker_;
  std::vector<std::unique_ptr<std::promise<bool>>> answers_;
  std::vector<std::shared_future<bool>> answered_;
};

// One of the test's own connections: found in the likely places when the checker has admitted it
// before ("warm"), else only by scans (a new checker knows no process yet). Strangers that need
// a scan are queued ahead of it while the checker's thread is held; the thread may be held past
// its deadline before its first look, or after its first look while it waits for a scan.
TEST(PeerChecker, BeyondTheBoundOrPastTheDeadlineOnlyTheLikelyPlacesAdmit) {
  LoopbackPairs own(1);
  ASSERT_EQ(own.peers().size(), 1u);
  const auto past_deadline = check_deadline + std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    bool warm;
    int strangers_ahead;
    bool held_before_first_look;
    bool held_while_waiting;
    bool admitted;
  };
  const Case cases[] = {
      {"needs a scan, nothing in the way", false, 0, false, false, true},
      {"needs a scan, the bound full ahead of it", false, max_unsettled_checks, false, false,
       false},
      {"needs a scan, first look after its deadline", false, 0, true, false, false},
      {"needs a scan, held past its deadline waiting", false, 0, false, true, false},
      {"likely places, the bound full ahead of it", true, max_unsettled_checks, false, false, true},
      {"likely places, first look after its deadline", true, 0, true, false, true},
      {"likely places, thread held after its first look", true, 0, false, true, true},
  };
  for (const Case& c : cases) {
    HeldLookUp held;
    auto checker = PeerChecker::start(::getpid(), held.lookup());
    Asker asker(checker);
    if (c.warm) {
      ASSERT_EQ(asker.answer(asker.ask(own.peers()[0])), true) << c.name;
    }

    asker.ask(HeldLookUp::first_holder);
    held.first().entered.get_future().wait();
    std::vector<std::size_t> strangers;
    for (int i = 0; i < c.strangers_ahead; ++i) {
      strangers.push_back(asker.ask(HeldLookUp::stranger(i)));
    }
    const std::size_t mine = asker.ask(own.peers()[0]);
    if (c.held_while_waiting) asker.ask(HeldLookUp::second_holder);
    asker.all_asked();
    if (c.held_before_first_look) std::this_thread::sleep_for(past_deadline);
    held.first().release_promise.set_value();
    if (c.held_while_waiting) {
      held.second().entered.get_future().wait();
      std::this_thread::sleep_for(past_deadline);
    }
    held.second().release_promise.set_value();

    EXPECT_EQ(asker.answer(mine), c.admitted) << c.name;
    for (std::size_t stranger : strangers) EXPECT_EQ(asker.answer(stranger), false) << c.name;
  }
}

// A flood queued ahead of one of the test's own connections, all of it needing scans: the own
// connection's first look comes before any scan runs, and it is admitted.
TEST(PeerChecker, AFloodQueuedAheadDoesNotHoldUpTheLikelyPlaces) {
  LoopbackPairs own(1);
  ASSERT_EQ(own.peers().size(), 1u);
  HeldLookUp held;
  std::atomic<long> scans_at_first_look{-1};
  std::shared_ptr<PeerChecker> checker = PeerChecker::start(::getpid(), held.lookup());
  Asker asker(checker);
  ASSERT_EQ(asker.answer(asker.ask(own.peers()[0])), true);
  const std::size_t scans_before = checker->full_scans();
  held.on_lookup = [&](const SocketAddressPair&) {
    scans_at_first_look = static_cast<long>(checker->full_scans() - scans_before);
  };

  constexpr int flood = 4 * max_unsettled_checks;
  asker.ask(HeldLookUp::first_holder);
  held.first().entered.get_future().wait();
  std::vector<std::size_t> strangers;
  for (int i = 0; i < flood; ++i) strangers.push_back(asker.ask(HeldLookUp::stranger(i)));
  const std::size_t mine = asker.ask(own.peers()[0]);
  asker.all_asked();
  held.first().release_promise.set_value();

  EXPECT_EQ(asker.answer(mine), true);
  EXPECT_EQ(scans_at_first_look.load(), 0);
  for (std::size_t stranger : strangers) EXPECT_EQ(asker.answer(stranger), false) << stranger;
  held.second().release_promise.set_value();
}

}  // namespace
}  // namespace zuno
