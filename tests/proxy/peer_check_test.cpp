// Who may use the proxy: the kernel's answers about real loopback sockets, the process tree with
// real child, grandchild and orphaned processes, and the listener refusing peers from outside.

#include "proxy/peer_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/runtime.h"
#include "base/settings.h"
#include "proxy/bridge_process.h"
#include "proxy/media_proxy.h"
#include "support/nginx_fixture.h"
#include "support/raw_client.h"

namespace zuno {
namespace {

using asio::ip::tcp;
using testing::RawConnection;

constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

std::uint64_t inode_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return 0;
  return status.st_ino;
}

// A loopback listener that never accepts: connections to it complete in its backlog.
class Backlog {
 public:
  Backlog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 4096);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Backlog() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A process that holds loopback connections on command: 'c' opens one more, 'x' closes the
// latest, and each answer is the latest socket's inode. As an orphan it is the grandchild of a
// child that exits at once, so that it descends from nobody in the test. Its code between fork
// and exit makes only system calls: the test process has threads.
class Holder {
 public:
  Holder(int port, bool orphan) {
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      if (orphan && ::fork() != 0) ::_exit(0);
      serve(commands[0], answers[1], port);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    if (orphan) {
      ::waitpid(child, nullptr, 0);
    } else {
      child_ = child;
    }
    pid_ = static_cast<pid_t>(ask('p'));
  }
  ~Holder() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    ::close(commands_);
    ::close(answers_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  std::uint64_t connect() { return ask('c'); }
  std::uint64_t close_latest() { return ask('x'); }
  pid_t pid() const { return pid_; }

 private:
  std::uint64_t ask(char command) {
    std::uint64_t answer = 0;
    if (::write(commands_, &command, 1) != 1) return 0;
    if (::read(answers_, &answer, sizeof answer) != sizeof answer) return 0;
    return answer;
  }

  [[noreturn]] static void serve(int commands, int answers, int port) {
    int held[512];
    int count = 0;
    char command;
    while (::read(commands, &command, 1) == 1) {
      std::uint64_t answer = 0;
      if (command == 'p') {
        answer = static_cast<std::uint64_t>(::getpid());
      } else if (command == 'c' && count < 512) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          held[count++] = fd;
          answer = inode_of(fd);
        }
      } else if (command == 'x' && count > 0) {
        ::close(held[--count]);
        answer = count > 0 ? inode_of(held[count - 1]) : 0;
      }
      if (::write(answers, &answer, sizeof answer) != sizeof answer) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  pid_t child_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};

TEST(SocketLookups, FindTheSocketAtTheOtherEndOfAConnection) {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  RawConnection client(acceptor.local_endpoint().port());
  ASSERT_TRUE(client.connected());
  tcp::socket accepted = acceptor.accept();

  auto pair = peer_address_pair(accepted);
  ASSERT_TRUE(pair);
  SocketDiag diag;
  ASSERT_TRUE(diag.available());
  for (const auto& [name, found] : {std::pair{"sock_diag", diag.find(*pair)},
                                    std::pair{"tcp tables", find_in_tcp_tables(*pair)}}) {
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->pair, *pair) << name;
    EXPECT_EQ(found->inode, inode_of(client.fd())) << name;
    EXPECT_EQ(found->uid, ::getuid()) << name;
  }
  // The accepted socket's own pair names the proxy's end, not the client's.
  SocketAddressPair own = *pair;
  std::swap(own.local_port, own.remote_port);
  auto server_end = diag.find(own);
  ASSERT_TRUE(server_end);
  EXPECT_NE(server_end->inode, inode_of(client.fd()));

  // Once both ends have gone, nothing holds the pair (a closing socket has no inode).
  client.close();
  accepted.close();
  auto after = diag.find(*pair);
  EXPECT_TRUE(!after || after->inode == 0);
  auto in_tables = find_in_tcp_tables(*pair);
  EXPECT_TRUE(!in_tables || in_tables->inode == 0);
}

TEST(ProcessTree, FindsSocketsHeldByTheRootAndItsDescendantsOnly) {
  Backlog backlog;
  ProcessTree tree(::getpid());

  RawConnection own(backlog.port());
  EXPECT_TRUE(tree.holds_socket(inode_of(own.fd())));

  Holder child(backlog.port(), false);
  Holder orphan(backlog.port(), true);
  ASSERT_GT(child.pid(), 0);
  ASSERT_GT(orphan.pid(), 0);
  // The orphan's socket is asked about first, so the child is unknown until the tree is read
  // again.
  std::uint64_t stranger = orphan.connect();
  ASSERT_NE(stranger, 0u);
  EXPECT_FALSE(tree.holds_socket(stranger));
  std::uint64_t first = child.connect();
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(tree.holds_socket(first));
  EXPECT_FALSE(tree.holds_socket(stranger));

  // Connections dropped and opened again, as a seeking element does, and many held at once.
  for (int i = 0; i < 20; ++i) {
    std::uint64_t next = child.connect();
    EXPECT_TRUE(tree.holds_socket(next)) << i;
    EXPECT_EQ(child.close_latest(), first);
    EXPECT_FALSE(tree.holds_socket(next)) << "closed, " << i;
  }
  std::vector<std::uint64_t> held;
  for (int i = 0; i < 200; ++i) held.push_back(child.connect());
  for (int i = 0; i < 40; ++i) child.close_latest();
  held.resize(160);
  for (std::uint64_t inode : {held[159], held[0], held[77]}) EXPECT_TRUE(tree.holds_socket(inode));
  tree.forget_descriptors();
  EXPECT_TRUE(tree.holds_socket(held[100]));
  EXPECT_FALSE(tree.holds_socket(stranger));
  EXPECT_FALSE(tree.holds_socket(0));
}

// The test process, as the app, serves the proxy in process; the service is a loopback listener
// that counts who reaches it and hangs up, so a request let through ends in the 502 answer.
class PeerCheckedProxy : public ::testing::Test {
 protected:
  static Runtime& runtime() {
    static Runtime* const shared = new Runtime(2);
    return *shared;
  }

  void SetUp() override {
    upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(upstream_, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(upstream_, 64), 0);
    ::getsockname(upstream_, reinterpret_cast<sockaddr*>(&address), &length);
    set_service_origin("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    upstream_thread_ = std::thread([this] {
      for (int fd; (fd = ::accept4(upstream_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++reached_;
        ::close(fd);
      }
    });
  }

  void TearDown() override {
    ::shutdown(upstream_, SHUT_RDWR);
    upstream_thread_.join();
    ::close(upstream_);
  }

  // A listener whose connections are served with `peers`.
  int serve(PeerCheck peers) {
    tcp::acceptor acceptor(runtime().context());
    tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(address.protocol());
    acceptor.bind(address);
    acceptor.listen();
    int port = acceptor.local_endpoint().port();
    spawn_detached(runtime().executor(), serve_media_proxy(std::move(acceptor), std::move(peers)));
    return port;
  }

  std::string request(int port, const std::string& header_lines = "") {
    return testing::media_request(port, service_origin() + "/media/a.mp4", header_lines);
  }

  // Through curl in a process of its own: a child of the test, or an orphan that is nobody's.
  std::string curl(int port, bool orphan) {
    std::string out = (std::filesystem::temp_directory_path() /
                       ("peer-curl-" + std::to_string(::getpid()) + ".out"))
                          .string();
    std::filesystem::remove(out);
    std::string url = "http://127.0.0.1:" + std::to_string(port) +
                      "/?url=" + testing::percent_encode(service_origin() + "/media/a.mp4");
    std::string command = "curl -s -i --noproxy '*' --max-time 20 '" + url + "' > " + out +
                          ".part; mv " + out + ".part " + out;
    if (orphan) command = "(" + command + ") &";
    EXPECT_EQ(std::system(("sh -c \"" + command + "\"").c_str()), 0);
    for (int i = 0; i < 2000 && !std::filesystem::exists(out); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string answer = testing::read_file(out);
    std::filesystem::remove(out);
    return answer;
  }

  int upstream_ = -1;
  std::thread upstream_thread_;
  std::atomic<int> reached_{0};
};

TEST_F(PeerCheckedProxy, HeadChecksComeFirstAndARefusedPeerSendsNothingUpstream) {
  std::atomic<int> asked{0};
  std::atomic<bool> admit{false};
  int port = serve([&](const tcp::socket&) -> asio::awaitable<bool> {
    ++asked;
    co_return admit.load();
  });
  struct Case {
    const char* name;
    std::string request;
    bool admitted;
    int asked;
    std::string_view answer;
  };
  const Case cases[] = {
      {"foreign Origin", request(port, "Origin: https://evil.test\r\n"), true, 0, bad_request},
      {"target off the service", "GET /?url=https%3A%2F%2Felsewhere.test%2F HTTP/1.1\r\n\r\n", true,
       0, bad_request},
      {"peer turned away", request(port), false, 1, bad_request},
      {"peer let through", request(port), true, 1, bad_gateway},
  };
  for (const Case& c : cases) {
    asked = 0;
    admit = c.admitted;
    int before = reached_;
    EXPECT_EQ(testing::round_trip(port, c.request), c.answer) << c.name;
    EXPECT_EQ(asked.load(), c.asked) << c.name;
    EXPECT_EQ(reached_ > before, c.answer == bad_gateway) << c.name;
  }
}

TEST_F(PeerCheckedProxy, RefusesWhenThePeerCannotBeIdentified) {
  struct Case {
    const char* name;
    SocketLookup lookup;
  };
  const Case cases[] = {
      {"lookup fails", [](const SocketAddressPair&) { return std::optional<SocketRecord>(); }},
      {"answer for another socket",
       [&](const SocketAddressPair& pair) {
         SocketRecord record{pair, 1, ::getuid()};
         record.pair.local_port ^= 1;
         return std::optional(record);
       }},
      {"no inode",
       [&](const SocketAddressPair& pair) {
         return std::optional(SocketRecord{pair, 0, ::getuid()});
       }},
      {"inode nobody holds",
       [&](const SocketAddressPair& pair) {
         return std::optional(SocketRecord{pair, 4'000'000'000'000ull, ::getuid()});
       }},
  };
  for (const Case& c : cases) {
    int port = serve(process_tree_peers(::getpid(), c.lookup));
    int before = reached_;
    EXPECT_EQ(testing::round_trip(port, request(port)), bad_request) << c.name;
    EXPECT_EQ(reached_, before) << c.name;
  }
  // Another user's socket is refused, even one the tree holds: the test's own.
  SocketDiag diag;
  int port = serve(process_tree_peers(::getpid(), [&](const SocketAddressPair& pair) {
    auto record = diag.find(pair);
    if (record) record->uid += 1;
    return record;
  }));
  EXPECT_EQ(testing::round_trip(port, request(port)), bad_request);
  // The real lookup lets the test's own connection through.
  port = serve(process_tree_peers(::getpid()));
  int before = reached_;
  EXPECT_EQ(testing::round_trip(port, request(port)), bad_gateway);
  EXPECT_GT(reached_, before);
}

TEST_F(PeerCheckedProxy, ServesItsOwnDescendantsAndRefusesAnyOtherProcess) {
  int port = serve(process_tree_peers(::getpid()));
  int before = reached_;
  EXPECT_EQ(curl(port, false), bad_gateway) << "child";
  EXPECT_GT(reached_, before);
  before = reached_;
  EXPECT_EQ(curl(port, true), bad_request) << "orphan";
  EXPECT_EQ(reached_, before);
  EXPECT_EQ(curl(port, false), bad_gateway) << "child again";
}

// The console host, with nginx as the service: off by default; with --proxy-peers=tree a client
// that is not its descendant (the test's curl) is refused and nothing reaches nginx; with
// --proxy-peers=tree:PID the tree of PID is served instead.
TEST(ConsoleHostPeers, TreeOptionRefusesProcessesOutsideTheHost) {
  testing::NginxFixture nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.error_log();
  { std::ofstream(nginx.www() / "a.txt") << "media"; }
  const std::string media = nginx.origin() + "/a.txt";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool served;
  };
  // The test's curl descends from the test, not from the host, nor from the test's idle child.
  pid_t idle_child = ::fork();
  if (idle_child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(idle_child, 0);
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    ::kill(idle_child, SIGKILL);
    ::waitpid(idle_child, nullptr, 0);
  });
  const Case cases[] = {
      {"default", {}, true},
      {"tree", {"--proxy-peers=tree"}, false},
      {"the test's tree", {"--proxy-peers=tree:" + std::to_string(::getpid())}, true},
      {"another tree", {"--proxy-peers=tree:" + std::to_string(idle_child)}, false},
  };
  for (const Case& c : cases) {
    testing::BridgeProcess bridge(nginx.origin(), nginx.ca_file(), {}, c.options);
    int port = bridge.proxy_port();
    ASSERT_NE(port, 0) << c.name;
    std::size_t logged = nginx.access_log().size();
    std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/?url=" + testing::percent_encode(media);
    std::string answer;
    if (FILE* pipe =
            ::popen(("curl -s -i --noproxy '*' --max-time 20 '" + url + "'").c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) answer.append(buffer, n);
      ::pclose(pipe);
    }
    if (c.served) {
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
      EXPECT_EQ(answer.substr(answer.size() - 5), "media") << c.name;
      EXPECT_EQ(nginx.access_log_with_at_least(logged + 1).size(), logged + 1) << c.name;
    } else {
      EXPECT_EQ(answer, bad_request) << c.name;
      // A request of the test's own straight to nginx, after the refusal: once it is logged,
      // the log shows whether anything else reached nginx before it.
      { std::ofstream(nginx.www() / "after-refusal.txt") << "x"; }
      std::string sentinel = nginx.origin() + "/after-refusal.txt";
      EXPECT_EQ(std::system(("curl -s -o /dev/null --noproxy '*' --cacert '" + nginx.ca_file() +
                             "' '" + sentinel + "'")
                                .c_str()),
                0);
      auto log = nginx.access_log_with_at_least(logged + 1);
      ASSERT_EQ(log.size(), logged + 1) << c.name;
      EXPECT_EQ(log.back().rfind("/after-refusal.txt|", 0), 0u) << c.name << ": " << log.back();
    }
  }
}

TEST(ConsoleHostPeers, HelpNamesTheOption) {
  std::string help;
  if (FILE* pipe = ::popen((std::string(ZUNO_BRIDGE_PATH) + " --help").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) help.append(buffer, n);
    ::pclose(pipe);
  }
  EXPECT_NE(help.find("--proxy-peers=tree "), std::string::npos) << help;
  EXPECT_NE(help.find("--proxy-peers=tree:PID "), std::string::npos) << help;
}

}  // namespace
}  // namespace zuno
