// The listener and the connection task in process, on a runtime of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "proxy/bridge_process.h"
#include "proxy/media_proxy.h"
#include "proxy/media_proxy_port.h"
#include "support/raw_client.h"

namespace zuno {
namespace {

using asio::ip::tcp;
using testing::RawConnection;

constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
const std::string refused_request = "GET /?url=https%3A%2F%2Felsewhere.test%2Fa HTTP/1.1\r\n\r\n";

// Never destroyed, like the process-wide runtime: the proxy's tasks never end, and tearing a
// runtime down under them is not something the program ever does.
Runtime& test_runtime() {
  static Runtime* const shared = new Runtime(2);
  return *shared;
}

std::optional<std::uint16_t> wait_for_port() {
  for (int i = 0; i < 500; ++i) {
    if (auto port = MEDIA_PROXY_PORT().get()) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// A non-loopback IPv4 address of this machine, when it has one.
std::optional<std::string> other_local_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* v4 = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    if (std::string_view(text).rfind("127.", 0) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The inodes of the TCP sockets whose local end is 127.0.0.1:`port` and that a process has
// accepted or listens on (a connection still in the accept queue has inode 0).
std::set<std::string> socket_inodes_on(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, skip, inode;
    fields >> slot >> local_address;
    for (int i = 0; i < 7; ++i) fields >> skip;
    fields >> inode;
    if (local_address == local && inode != "0") inodes.insert(inode);
  }
  return inodes;
}

// The socket inodes among the descriptors `pid` holds.
std::set<std::string> sockets_held_by(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

TEST(StartMediaProxy, PublishesItsPortAndListensOnIpv4LoopbackOnly) {
  EXPECT_FALSE(MEDIA_PROXY_PORT().get());
  spawn_detached(test_runtime().executor(), start_media_proxy());
  auto port = wait_for_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(testing::round_trip(*port, refused_request), bad_request);
  EXPECT_FALSE(RawConnection(*port, "::1").connected());
  if (auto other = other_local_address()) {
    EXPECT_FALSE(RawConnection(*port, other->c_str()).connected()) << *other;
  }
  // Several at once, one of them silent: the others are not held up.
  RawConnection silent(*port);
  ASSERT_TRUE(silent.connected());
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      if (testing::round_trip(*port, refused_request) == bad_request) ++answered;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(MEDIA_PROXY_PORT().get(), port);
}

// Accepts one connection and serves it with the given head time limit.
class OneConnection {
 public:
  explicit OneConnection(std::chrono::milliseconds limit) {
    tcp::acceptor acceptor(test_runtime().context());
    tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(address.protocol());
    acceptor.bind(address);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    spawn_detached(test_runtime().executor(), serve_one(std::move(acceptor), limit));
  }
  int port() const { return port_; }

 private:
  static asio::awaitable<void> serve_one(tcp::acceptor acceptor, std::chrono::milliseconds limit) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_await handle_proxy_connection(std::move(socket), limit);
  }

  int port_ = 0;
};

TEST(HandleProxyConnection, ClosesAHeadThatDoesNotArriveInTime) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"part of the request line", "GET /?url=http"},
      {"no blank line", "GET /?url=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  for (const Case& c : cases) {
    OneConnection server(std::chrono::milliseconds(300));
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(c.sent));
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(client.receive_all(&closed, std::chrono::seconds(20)), "") << c.name;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250)) << c.name;
  }
  // A head that completes in time is answered.
  OneConnection server(std::chrono::milliseconds(2000));
  RawConnection client(server.port());
  ASSERT_TRUE(client.send(refused_request.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(client.send(refused_request.substr(10)));
  EXPECT_EQ(client.receive_all(), bad_request);
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ServeMediaProxy, RestsWhileOutOfDescriptorsAndServesOnceSomeAreFree) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  tcp::acceptor acceptor(test_runtime().context());
  tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(address.protocol());
  acceptor.bind(address);
  acceptor.listen();
  const int port = acceptor.local_endpoint().port();

  spawn_detached(test_runtime().executor(), serve_media_proxy(std::move(acceptor)));
  // One connection served first, so that everything the loop needs exists before descriptors run
  // out (UBSan's first check of each polymorphic type needs a pipe of its own).
  EXPECT_EQ(testing::round_trip(port, refused_request), bad_request);

  // Three client sockets, then every descriptor left taken: once the clients connect, accept
  // has nothing to give them.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawConnection>(RawConnection::Unconnected{}));
  }
  std::vector<int> hoard;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hoard.push_back(fd);
  for (auto& client : clients) ASSERT_TRUE(client->connect_to(port));

  // Every accept now fails at once: a loop that retried at once would burn a core.
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu_seconds() - before, 0.25);

  for (int fd : hoard) ::close(fd);
  for (auto& client : clients) {
    ASSERT_TRUE(client->send(refused_request));
    EXPECT_EQ(client->receive_all(), bad_request);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ServeMediaProxy, ProcessesTheAppStartsHoldNeitherTheListenerNorItsConnections) {
  auto listener = open_media_listener(test_runtime().executor());
  ASSERT_TRUE(listener) << listener.error().message();
  const int port = listener->local_endpoint().port();
  spawn_detached(test_runtime().executor(), serve_media_proxy(std::move(listener).value()));
  // A connection that sends nothing stays accepted and open while the child starts.
  RawConnection silent(port);
  ASSERT_TRUE(silent.connected());
  std::set<std::string> proxy_sockets;
  for (int i = 0; i < 500 && proxy_sockets.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    proxy_sockets = socket_inodes_on(port);
  }
  ASSERT_EQ(proxy_sockets.size(), 2u) << "the listener and the accepted connection";
  const std::set<std::string> ours = sockets_held_by(::getpid());
  for (const auto& inode : proxy_sockets) ASSERT_TRUE(ours.count(inode)) << inode;

  // posix_spawn returns once the child has run exec.
  pid_t child = 0;
  char program[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  const std::set<std::string> inherited = sockets_held_by(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (const auto& inode : proxy_sockets) EXPECT_FALSE(inherited.count(inode)) << inode;

  // The connection's task ends before the test does: the process must not exit under it.
  silent.close();
  for (int i = 0; i < 500 && socket_inodes_on(port).size() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(StartCoreServices, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  testing::BridgeProcess bridge("https://localhost:1", "/nonexistent");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(bridge.proxy_port(), 0);

  std::ifstream limits("/proc/" + std::to_string(bridge.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "64");
}

}  // namespace
}  // namespace zuno
