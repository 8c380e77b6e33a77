// What the proxy's peer check costs per accepted connection, beside what accepting the
// connection and reading its request head cost in the same run.
//
// This process plays the app (the root of the tree) with a listener in the proxy's place. A
// child process plays the web view's network helper: it holds about 1000 loopback connections
// and opens a new connection for each request. Shapes of the check:
//   - reconnect: the helper drops its last proxy connection and opens the next one, as a
//     seeking element does (the usual case);
//   - churn: the same while the helper's other short-lived connections come and go, so that
//     the new connection lands on a number that held another socket a moment ago;
//   - other slot: the helper's new connection lands on a descriptor number that held another
//     socket before (one of its 1000 closed just before), the most the search can cost for a
//     process of the tree;
//   - outsider: a process outside the tree, refused after every descriptor of the tree and the
//     process list have been read, by the next full scan (at most one per full_scan_interval,
//     so its time to the answer is mostly that wait, spent off the caller's loop);
//   - flood: the outsider's connections all at once, then the helper's next connection asked
//     for behind them: what each stranger's first look costs the checker, and how long the
//     helper's check waits behind a flood queued ahead of it.
// Then the two ways of finding a socket by its address pair: sock_diag and the text tables.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy/peer_check.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int held_connections = 1000;
constexpr int samples_per_shape = 2000;
constexpr int outsider_samples = 200;
constexpr int flood_connections = 1000;
constexpr int flood_rounds = 5;
const std::string request_head =
    "GET /?url=https%3A%2F%2Fzuno.app%2Fmedia%2Fclip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Range: bytes=1000-\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15\r\n"
    "Accept: */*\r\nAccept-Encoding: identity\r\nConnection: keep-alive\r\n\r\n";

int listen_loopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client process driven over a pipe. 'r': drop the last proxy connection, open the next and
// send a head; 'c': the same while two of its 16 short-lived other connections are replaced, so
// that the new one lands on one of three freed numbers; 'o': close one of the held connections,
// chosen at random, so that the new one lands on its number, and keep the new one held in its
// place; 'f': open flood_connections more and keep them; 'g': close those.
class Client {
 public:
  Client(int proxy_port, int hoard_port, int holding, bool orphan) {
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) std::exit(1);
    pid_t child = ::fork();
    if (child == 0) {
      if (orphan && ::fork() != 0) ::_exit(0);
      run(commands[0], answers[1], proxy_port, hoard_port, holding);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    if (orphan) ::waitpid(child, nullptr, 0);
    child_ = orphan ? -1 : child;
    pid_ = static_cast<pid_t>(ask('p'));
  }
  ~Client() {
    ::kill(pid_, SIGKILL);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  long ask(char command) {
    long answer = -1;
    if (::write(commands_, &command, 1) != 1 ||
        ::read(answers_, &answer, sizeof answer) != sizeof answer) {
      std::fprintf(stderr, "client process gone\n");
      std::exit(1);
    }
    return answer;
  }

 private:
  [[noreturn]] static void run(int commands, int answers, int proxy_port, int hoard_port,
                               int holding) {
    std::vector<int> held;
    for (int i = 0; i < holding; ++i) held.push_back(connect_loopback(hoard_port));
    std::vector<int> short_lived;
    for (int i = 0; i < 16; ++i) short_lived.push_back(connect_loopback(hoard_port));
    std::vector<int> flood;
    std::mt19937 random(12345);
    int last = -1;
    char command;
    while (::read(commands, &command, 1) == 1) {
      long answer = 0;
      if (command == 'p') {
        answer = ::getpid();
      } else if (command == 'f') {
        for (int i = 0; i < flood_connections; ++i) {
          int fd = connect_loopback(proxy_port);
          if (fd < 0) break;
          flood.push_back(fd);
        }
        answer = static_cast<long>(flood.size());
      } else if (command == 'g') {
        for (int fd : flood) ::close(fd);
        flood.clear();
      } else {
        if ((command == 'r' || command == 'c') && last >= 0) ::close(last);
        std::size_t slot = random() % held.size();
        std::size_t churned[2] = {random() % short_lived.size(), random() % short_lived.size()};
        if (command == 'o') ::close(held[slot]);
        if (command == 'c') {
          for (std::size_t i : churned) {
            ::close(short_lived[i]);
            short_lived[i] = -1;
          }
        }
        int fd = connect_loopback(proxy_port);
        if (fd < 0 || ::send(fd, request_head.data(), request_head.size(), 0) < 0) answer = -1;
        if (command == 'o') {
          held[slot] = fd;
        } else {
          last = fd;
        }
        for (int& other : short_lived) {
          if (other < 0) other = connect_loopback(hoard_port);
        }
        answer = answer < 0 ? -1 : fd;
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

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of this process, all its threads (the checker's included).
double thread_cpu_seconds_of_process() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
  double median, p99;
};

Figures summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

void print(const char* name, const std::vector<double>& values, const Figures& baseline) {
  Figures f = summarise(values);
  std::printf("%-44s %9.1f %9.1f %9.2f\n", name, f.median, f.p99, f.median / baseline.median);
}

}  // namespace

int main() {
  int proxy = listen_loopback(4096);
  int hoard = listen_loopback(4096);
  ::fcntl(hoard, F_SETFL, O_NONBLOCK);
  asio::io_context context;
  zuno::PeerCheck check = zuno::process_tree_peers(::getpid());

  Client helper(port_of(proxy), port_of(hoard), held_connections, false);
  Client outsider(port_of(proxy), port_of(hoard), 10, true);

  std::vector<double> accept_and_head, reconnect, churn, other_slot, outside;
  bool all_admitted = true, all_refused = true;
  char buffer[8192];

  // One connection: the client connects and sends its head before the clock starts.
  auto serve_one = [&](Client& client, char command, std::vector<double>* head_samples,
                       std::vector<double>& check_samples, bool expected) {
    if (client.ask(command) < 0) {
      std::fprintf(stderr, "client could not connect\n");
      std::exit(1);
    }
    // The client's other connections are let go at once on this side: their queue must not
    // fill, and this process, part of the tree, keeps few descriptors of its own.
    for (int other; (other = ::accept4(hoard, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(other);
    }
    pollfd ready{proxy, POLLIN, 0};
    ::poll(&ready, 1, 5000);
    auto start = Clock::now();
    int fd = ::accept4(proxy, nullptr, nullptr, SOCK_CLOEXEC);
    std::size_t got = 0;
    while (got < request_head.size()) {
      ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
      if (n <= 0) break;
      got += n;
    }
    auto read = Clock::now();
    if (head_samples) head_samples->push_back(micros(read - start));
    asio::ip::tcp::socket socket(context, asio::ip::tcp::v4(), fd);
    auto before = Clock::now();
    bool admitted = false;
    auto ask = [&]() -> asio::awaitable<void> { admitted = co_await check(socket); };
    asio::co_spawn(context, ask(), asio::detached);
    context.restart();
    context.run();
    check_samples.push_back(micros(Clock::now() - before));
    (expected ? all_admitted : all_refused) &= admitted == expected;
  };

  // Warm-up: the tree and the helper's descriptors are read once.
  for (int i = 0; i < 20; ++i) serve_one(helper, 'r', nullptr, reconnect, true);
  reconnect.clear();

  for (int i = 0; i < samples_per_shape; ++i) {
    serve_one(helper, 'r', &accept_and_head, reconnect, true);
  }
  for (int i = 0; i < samples_per_shape; ++i) serve_one(helper, 'c', nullptr, churn, true);
  // The shapes that need a full scan, spaced so that each finds one allowed (as they come in
  // the app), then the outsider back to back, as a program flooding the port does: those wait
  // for the next scan allowed.
  auto spaced = [] {
    std::this_thread::sleep_for(zuno::full_scan_interval + std::chrono::milliseconds(5));
  };
  for (int i = 0; i < outsider_samples; ++i) {
    spaced();
    serve_one(helper, 'o', nullptr, other_slot, true);
  }
  for (int i = 0; i < outsider_samples; ++i) {
    spaced();
    serve_one(outsider, 'r', nullptr, outside, false);
  }
  std::vector<double> flooding;
  const double checker_cpu_before = thread_cpu_seconds_of_process();
  const auto flood_start = Clock::now();
  for (int i = 0; i < outsider_samples; ++i) serve_one(outsider, 'r', nullptr, flooding, false);
  const double flood_seconds = seconds(Clock::now() - flood_start);
  const double flood_cpu = thread_cpu_seconds_of_process() - checker_cpu_before;

  // The flood: the outsider's connections accepted, all their checks asked for at once, then the
  // helper's next connection's check behind them.
  std::vector<double> flood_all, flood_helper;
  double flood_cpu_total = 0;
  long flood_checks = 0;
  // The helper's connection behind the flood is a reconnect, found in the likely places: one that
  // needs a scan finds the queue of checks waiting for one full, and is refused.
  std::vector<double> unused;
  serve_one(helper, 'r', nullptr, unused, true);
  for (int round = 0; round < flood_rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (outsider.ask('f') != flood_connections) {
      std::fprintf(stderr, "outsider could not open its flood\n");
      return 1;
    }
    std::vector<asio::ip::tcp::socket> strangers;
    while (static_cast<int>(strangers.size()) < flood_connections) {
      pollfd ready{proxy, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) break;
      int fd = ::accept4(proxy, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) strangers.emplace_back(context, asio::ip::tcp::v4(), fd);
    }
    if (helper.ask('r') < 0) return 1;
    pollfd ready{proxy, POLLIN, 0};
    ::poll(&ready, 1, 5000);
    asio::ip::tcp::socket mine(context, asio::ip::tcp::v4(),
                               ::accept4(proxy, nullptr, nullptr, SOCK_CLOEXEC));
    const double cpu_before = thread_cpu_seconds_of_process();
    const auto start = Clock::now();
    auto ask = [&](asio::ip::tcp::socket& socket, bool expected,
                   std::vector<double>* samples) -> asio::awaitable<void> {
      bool admitted = co_await check(socket);
      (expected ? all_admitted : all_refused) &= admitted == expected;
      if (samples) samples->push_back(micros(Clock::now() - start));
    };
    for (auto& socket : strangers)
      asio::co_spawn(context, ask(socket, false, nullptr), asio::detached);
    asio::co_spawn(context, ask(mine, true, &flood_helper), asio::detached);
    context.restart();
    context.run();
    flood_all.push_back(micros(Clock::now() - start));
    flood_cpu_total += thread_cpu_seconds_of_process() - cpu_before;
    flood_checks += static_cast<long>(strangers.size());
    outsider.ask('g');
  }

  // Finding the helper's socket by its address pair, both ways, on the same connection.
  std::vector<double> by_diag, by_tables;
  {
    helper.ask('r');
    int fd = ::accept4(proxy, nullptr, nullptr, SOCK_CLOEXEC);
    asio::ip::tcp::socket socket(context, asio::ip::tcp::v4(), fd);
    auto pair = zuno::peer_address_pair(socket);
    zuno::SocketDiag diag;
    for (int i = 0; i < samples_per_shape; ++i) {
      auto start = Clock::now();
      all_admitted &= diag.find(*pair).has_value();
      by_diag.push_back(micros(Clock::now() - start));
    }
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      all_admitted &= zuno::find_in_tcp_tables(*pair).has_value();
      by_tables.push_back(micros(Clock::now() - start));
    }
  }

  Figures baseline = summarise(accept_and_head);
  std::printf("peer check per accepted connection; helper holds %d connections; %u cores\n",
              held_connections, std::thread::hardware_concurrency());
  std::printf("%-44s %9s %9s %9s\n", "microseconds", "median", "p99", "/accept");
  print("accept + read head (the peer)", accept_and_head, baseline);
  print("check, helper reconnects", reconnect, baseline);
  print("check, helper's other connections churn", churn, baseline);
  print("check, on a long-held socket's number", other_slot, baseline);
  print("check, process outside the tree (refused)", outside, baseline);
  print("check, outsider back to back (refused)", flooding, baseline);
  std::printf("outsider back to back: %.0f refusals/s; this process's CPU %.2f s per 1000\n",
              outsider_samples / flood_seconds, flood_cpu / outsider_samples * 1000);
  print("flood of 1000 outsiders: all answered", flood_all, baseline);
  print("flood: helper's check asked for behind it", flood_helper, baseline);
  std::printf("flood: this process's CPU %.3f s per 1000 outsiders\n",
              flood_cpu_total / flood_checks * 1000);
  print("find socket: sock_diag", by_diag, baseline);
  print("find socket: /proc/net/tcp{,6}", by_tables, baseline);
  if (!all_admitted || !all_refused) {
    std::printf("WRONG ANSWERS: admitted all %d, refused all %d\n", all_admitted, all_refused);
    return 1;
  }
  return 0;
}
