// The peer checker as its callers see it: many checks at once from several loops, answered
// right with few full scans of the tree, and a slow look-up that never holds up the loop that
// asked.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <memory>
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
  constexpr int insiders = 40, outsiders = 40;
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

}  // namespace
}  // namespace zuno
