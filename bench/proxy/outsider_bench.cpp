// What a process outside the proxy's trusted tree costs the app's own media traffic, in one run.
//
// nginx over TLS on loopback (2 workers) serves a 256 MiB random file; zuno-bridge runs with
// --proxy-peers=tree:<this process>, so that the client threads here are the app. In every phase
// one libcurl stream downloads the big file through the proxy over and over (its bytes per second)
// while another thread times fresh two-byte requests, each on a new connection, one after another.
// In every other phase an outsider joins: a process that does not descend from this one (its
// parent exits at once, so it is reparented away) opening connections to the proxy at a steady
// rate (1000 per second, or `--rate N`), each sending a valid request head for a small file and
// expecting the exact refusal. Quiet and outsider phases alternate, three pairs; each outsider
// phase is set against the quiet phase before it. zuno-bridge's resident memory and open
// descriptors are sampled all along: a flood it cannot keep up with shows as connections held and
// memory that grows from phase to phase.
//
// `--stream-latency` leaves the outsider out: still phases (no stream) and stream phases alternate,
// and the same pairs run in turn through a tuned nginx reverse proxy in front of the same upstream
// (two workers of its own), so that what one fast stream does to fresh requests on this machine
// and upstream is seen beside what it does to a well-known relay.
//
// `outsider_bench --outsider PORT URL` is the outsider itself: it runs one phase per
// "run MS RATE" line on its standard input, reports its counts on its standard output, and ends
// at the end of input.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "proxy/bridge_process.h"
#include "support/nginx_fixture.h"
#include "support/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zuno::bench::cpu_seconds;
using zuno::bench::median;
using zuno::bench::percentile;

constexpr std::size_t file_size = std::size_t{256} << 20;
constexpr std::size_t small_file_size = 4096;
constexpr auto phase_length = 8000ms;
constexpr auto warm_up_length = 2000ms;
constexpr int pairs = 3;
constexpr int default_outsider_rate = 1000;
// How far the outsider catches up in one wake-up when it has fallen behind its schedule.
constexpr int outsider_burst = 16;
constexpr auto answer_time_limit = 10s;
// The outsider must reach at least this share of its rate in every phase.
constexpr double minimum_outsider_share = 0.5;
constexpr auto memory_sample_interval = 50ms;
// How far zuno-bridge's resident memory may rise over the whole run above what it was after the
// warm-up, for its memory to count as flat: a bounded queue of checks costs a few hundred
// connections' frames and buffers at most, while connections held without bound take tens of
// MiB within one phase at 5000 per second.
constexpr double flat_memory_mib = 16;
constexpr double gib = double(std::size_t{1} << 30);

const std::string refusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

std::atomic<bool> interrupted{false};

void on_interrupt(int) {
  interrupted = true;
}

// Printable text of up to 200 bytes of `bytes`, for a report.
std::string escaped(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 200)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > 200) out += "...";
  return out;
}

// ---- the outsider's side ----

struct OutsiderCounts {
  long opened = 0;       // connections started
  long refused = 0;      // answered exactly with the refusal
  long wrong = 0;        // anything else came back, or nothing in time
  long unconnected = 0;  // the connection could not be made
  double seconds = 0;    // from the first connection started to the end of the schedule
  double refusal_p50_ms = 0, refusal_p99_ms = 0;  // from starting to connect to the close
  std::string first_wrong;
};

// Opens `rate` connections per second for `length`, each sending `request`, then waits for the
// answers still due (up to answer_time_limit each).
OutsiderCounts outsider_phase(int port, const std::string& request, Clock::duration length,
                              int rate) {
  const auto outsider_tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / rate;
  struct Pending {
    bool open = false;
    bool sent = false;
    std::size_t matched = 0;  // bytes of the refusal received so far
    Clock::time_point started;
  };
  OutsiderCounts counts;
  std::vector<Pending> pending;
  std::vector<double> refusal_ms;
  long in_flight = 0;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const timespec tick{static_cast<time_t>(outsider_tick.count() / 1'000'000'000),
                      static_cast<long>(outsider_tick.count() % 1'000'000'000)};
  itimerspec every{tick, tick};
  ::timerfd_settime(timer, 0, &every, nullptr);
  epoll_event timer_event{EPOLLIN, {.fd = timer}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &timer_event);

  auto finish = [&](int fd) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    pending[fd].open = false;
    --in_flight;
  };
  auto wrong = [&](int fd, const std::string& what) {
    ++counts.wrong;
    if (counts.first_wrong.empty()) counts.first_wrong = what;
    finish(fd);
  };
  auto open_one = [&] {
    ++counts.opened;
    const auto started = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++counts.unconnected;
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      ++counts.unconnected;
      ::close(fd);
      return;
    }
    if (static_cast<std::size_t>(fd) >= pending.size()) pending.resize(fd + 1024);
    pending[fd] = {true, false, 0, started};
    ++in_flight;
    epoll_event event{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {.fd = fd}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  };
  auto on_event = [&](int fd, std::uint32_t events) {
    Pending& p = pending[fd];
    if (!p.sent) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        ++counts.unconnected;
        finish(fd);
        return;
      }
      if (!(events & EPOLLOUT)) return;
      ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(request.size())) {
        wrong(fd, "request head not sent whole: " + std::string(std::strerror(errno)));
        return;
      }
      p.sent = true;
      epoll_event event{EPOLLIN | EPOLLRDHUP, {.fd = fd}};
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
      return;
    }
    char buffer[1024];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        const std::string piece(buffer, static_cast<std::size_t>(n));
        if (p.matched + piece.size() > refusal.size() ||
            refusal.compare(p.matched, piece.size(), piece) != 0) {
          wrong(fd, "answer: " + escaped(refusal.substr(0, p.matched) + piece));
          return;
        }
        p.matched += piece.size();
        continue;
      }
      if (n == 0) {
        if (p.matched == refusal.size()) {
          ++counts.refused;
          refusal_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - p.started).count());
          finish(fd);
        } else {
          wrong(fd, "closed after: " + escaped(refusal.substr(0, p.matched)));
        }
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      wrong(fd, "after " + escaped(refusal.substr(0, p.matched)) + ": " + std::strerror(errno));
      return;
    }
  };

  const auto start = Clock::now();
  const auto end = start + length;
  const long scheduled = static_cast<long>(length / outsider_tick);
  auto last_sweep = start;
  bool opening = true;
  epoll_event events[256];
  for (;;) {
    auto now = Clock::now();
    if (opening && now >= end) {
      opening = false;
      counts.seconds = std::chrono::duration<double>(now - start).count();
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, timer, nullptr);
    }
    if (opening) {
      const long due = std::min(scheduled, static_cast<long>((now - start) / outsider_tick) + 1);
      for (int burst = 0; counts.opened < due && burst < outsider_burst; ++burst) open_one();
    } else if (in_flight == 0 || now > end + answer_time_limit + 1s) {
      break;
    }
    if (now - last_sweep > 100ms) {
      last_sweep = now;
      for (std::size_t fd = 0; fd < pending.size(); ++fd) {
        if (pending[fd].open && now - pending[fd].started > answer_time_limit) {
          wrong(static_cast<int>(fd),
                "no answer within 10 s, after: " + escaped(refusal.substr(0, pending[fd].matched)));
        }
      }
    }
    int ready = ::epoll_wait(epoll, events, 256, 100);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == timer) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] auto ignored = ::read(timer, &expirations, sizeof expirations);
      } else if (static_cast<std::size_t>(fd) < pending.size() && pending[fd].open) {
        on_event(fd, events[i].events);
      }
    }
  }
  for (std::size_t fd = 0; fd < pending.size(); ++fd) {
    if (pending[fd].open) wrong(static_cast<int>(fd), "still open at the end");
  }
  ::close(timer);
  ::close(epoll);
  std::sort(refusal_ms.begin(), refusal_ms.end());
  counts.refusal_p50_ms = percentile(refusal_ms, 50);
  counts.refusal_p99_ms = percentile(refusal_ms, 99);
  return counts;
}

int outsider_main(int port, const std::string& url) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string request = zuno::testing::media_request(port, url);
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    int milliseconds = 0, rate = 0;
    if (std::sscanf(line, "run %d %d", &milliseconds, &rate) != 2 || rate <= 0) continue;
    OutsiderCounts c = outsider_phase(port, request, std::chrono::milliseconds(milliseconds), rate);
    std::printf("result %ld %ld %ld %ld %.6f %.4f %.4f\nwrong %s\n", c.opened, c.refused, c.wrong,
                c.unconnected, c.seconds, c.refusal_p50_ms, c.refusal_p99_ms,
                c.first_wrong.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// ---- the benchmark's side of the outsider ----

// Whether `pid` is this process or descends from it.
bool in_own_tree(pid_t pid) {
  for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
    if (pid == ::getpid()) return true;
    pid = zuno::bench::parent_of(pid);
  }
  return false;
}

// The outsider process, started through a child that exits at once so that it does not descend
// from this process. Ends when its command pipe closes; killed if it does not.
class Outsider {
 public:
  Outsider(int port, const std::string& url) {
    int commands[2], results[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0) return;
    // Everything the children need is made before forking: they only dup, exec and exit.
    std::string program = "outsider_bench", flag = "--outsider", port_text = std::to_string(port),
                url_text = url;
    char* argv[] = {program.data(), flag.data(), port_text.data(), url_text.data(), nullptr};
    pid_t middle = ::fork();
    if (middle == 0) {
      pid_t outsider = ::fork();
      if (outsider == 0) {
        ::dup2(commands[0], STDIN_FILENO);
        ::dup2(results[1], STDOUT_FILENO);
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
      }
      ::_exit(outsider > 0 ? 0 : 1);
    }
    ::close(commands[0]);
    ::close(results[1]);
    commands_ = commands[1];
    results_ = results[0];
    int status = 0;
    if (middle < 0 || ::waitpid(middle, &status, 0) != middle || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return;
    }
    auto line = read_line(10s);
    int pid = 0;
    if (!line || std::sscanf(line->c_str(), "ready %d", &pid) != 1 || pid <= 0) return;
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  Outsider(const Outsider&) = delete;
  Outsider& operator=(const Outsider&) = delete;
  ~Outsider() {
    if (commands_ >= 0) ::close(commands_);
    if (pid_ > 0) {
      if (pidfd_ >= 0) {
        pollfd exited{pidfd_, POLLIN, 0};
        if (::poll(&exited, 1, 3000) <= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, 0, 0);
      } else {
        for (int i = 0; i < 300 && zuno::bench::running(pid_); ++i) ::usleep(10000);
        if (zuno::bench::running(pid_)) ::kill(pid_, SIGKILL);
      }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (results_ >= 0) ::close(results_);
  }

  pid_t pid() const { return pid_; }

  void start(Clock::duration length, int rate) {
    const std::string line =
        "run " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(length).count()) +
        " " + std::to_string(rate) + "\n";
    [[maybe_unused]] auto ignored = ::write(commands_, line.data(), line.size());
  }

  // The counts of the phase started last, or nothing when they did not come.
  std::optional<OutsiderCounts> result() {
    auto line = read_line(phase_length + answer_time_limit + 10s);
    auto wrong = read_line(5s);
    OutsiderCounts c;
    if (!line || !wrong ||
        std::sscanf(line->c_str(), "result %ld %ld %ld %ld %lf %lf %lf", &c.opened, &c.refused,
                    &c.wrong, &c.unconnected, &c.seconds, &c.refusal_p50_ms,
                    &c.refusal_p99_ms) != 7) {
      return std::nullopt;
    }
    c.first_wrong = wrong->size() > 6 ? wrong->substr(6) : "";
    return c;
  }

 private:
  std::optional<std::string> read_line(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || results_ < 0) return std::nullopt;
      pollfd p{results_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(results_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int commands_ = -1;
  int results_ = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::string buffer_;
};

// ---- the app's own client ----

struct StreamResult {
  std::uint64_t bytes = 0;  // received before the deadline
  int completed = 0;        // whole downloads of the file
  int failed = 0;           // downloads that ended short or with an error before the deadline
  std::string first_failure;
};

struct StreamSink {
  Clock::time_point deadline;
  std::uint64_t in_phase = 0;
  std::uint64_t this_download = 0;
};

std::size_t count_until_deadline(char*, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  if (interrupted || Clock::now() >= sink->deadline) return 0;  // ends the transfer
  sink->in_phase += size * count;
  sink->this_download += size * count;
  return size * count;
}

// Downloads `url` (the whole file) again and again until `deadline`.
StreamResult stream_until(const std::string& url, Clock::time_point deadline) {
  StreamResult result;
  StreamSink sink{deadline};
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_until_deadline);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  while (!interrupted && Clock::now() < deadline) {
    sink.this_download = 0;
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status == 200 && sink.this_download == file_size) {
      ++result.completed;
      continue;
    }
    if (code == CURLE_WRITE_ERROR && (interrupted || Clock::now() >= deadline)) break;
    ++result.failed;
    if (result.first_failure.empty()) {
      result.first_failure = std::string(curl_easy_strerror(code)) + ", status " +
                             std::to_string(status) + ", " + std::to_string(sink.this_download) +
                             " bytes";
    }
    std::this_thread::sleep_for(10ms);
  }
  curl_easy_cleanup(easy);
  result.bytes = sink.in_phase;
  return result;
}

struct FreshResult {
  std::vector<double> ms;  // sorted
  int failed = 0;
  std::string first_failure;
};

// Fresh two-byte requests, one after another on new connections, until `deadline`. Each must be
// answered 206 with the file's first two bytes.
FreshResult fresh_requests_until(int port, const std::string& request,
                                 const std::string& first_bytes, Clock::time_point deadline) {
  FreshResult result;
  while (!interrupted && Clock::now() < deadline) {
    const auto start = Clock::now();
    zuno::testing::RawConnection connection(port);
    std::string answer;
    bool closed = false;
    if (connection.connected() && connection.send(request)) {
      answer = connection.receive_all(&closed, std::chrono::seconds(30));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto body = answer.find("\r\n\r\n");
    if (closed && answer.starts_with("HTTP/1.1 206 ") && body != std::string::npos &&
        answer.substr(body + 4) == first_bytes) {
      result.ms.push_back(ms);
    } else {
      ++result.failed;
      if (result.first_failure.empty()) {
        result.first_failure = (closed ? "" : "(not closed) ") + escaped(answer);
      }
    }
  }
  std::sort(result.ms.begin(), result.ms.end());
  return result;
}

// ---- the bridge's memory ----

// Resident memory (MiB) and open descriptors of a process, sampled until stopped.
class MemorySampler {
 public:
  struct Sample {
    double rss_mib = 0;
    int descriptors = 0;
  };
  struct Summary {
    Sample first, peak, last;
  };

  static Sample sample(pid_t pid) {
    Sample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) s.rss_mib = std::atof(line.c_str() + 6) / 1024;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
      ++s.descriptors;
    }
    return s;
  }

  explicit MemorySampler(pid_t pid)
      : thread_([this, pid] {
          summary_.first = summary_.peak = summary_.last = sample(pid);
          while (!stop_) {
            std::this_thread::sleep_for(memory_sample_interval);
            summary_.last = sample(pid);
            summary_.peak.rss_mib = std::max(summary_.peak.rss_mib, summary_.last.rss_mib);
            summary_.peak.descriptors =
                std::max(summary_.peak.descriptors, summary_.last.descriptors);
          }
        }) {}

  Summary stop() {
    stop_ = true;
    thread_.join();
    return summary_;
  }

 private:
  std::atomic<bool> stop_{false};
  Summary summary_;
  std::thread thread_;
};

// ---- phases ----

struct Phase {
  bool with_outsider = false;
  bool with_stream = true;
  double seconds = 0;     // from start to the last figure in, which the bridge CPU is spread over
  double bridge_cpu = 0;  // seconds
  StreamResult stream;
  FreshResult fresh;
  std::optional<OutsiderCounts> outsider;
  MemorySampler::Summary bridge_memory;

  double stream_mb_per_s() const {
    return stream.bytes / std::chrono::duration<double>(phase_length).count() / 1e6;
  }
  double bridge_cpu_per_s() const { return bridge_cpu / seconds; }
  double refusals_per_s() const {
    return outsider && outsider->seconds > 0 ? outsider->refused / outsider->seconds : 0;
  }
};

struct Setup {
  pid_t bridge;  // whose memory is sampled
  std::vector<pid_t> cpu_processes;
  std::string stream_url;
  int proxy_port;
  std::string fresh_request;
  std::string first_bytes;
  int outsider_rate;
};

Phase run_phase(const Setup& setup, Outsider* outsider, Clock::duration length,
                bool with_stream = true) {
  Phase phase;
  phase.with_outsider = outsider != nullptr;
  phase.with_stream = with_stream;
  const double cpu_before = cpu_seconds(setup.cpu_processes);
  MemorySampler memory(setup.bridge);
  const auto start = Clock::now();
  if (outsider) outsider->start(length, setup.outsider_rate);
  const auto deadline = start + length;
  std::thread stream([&] {
    if (with_stream) phase.stream = stream_until(setup.stream_url, deadline);
  });
  std::thread fresh([&] {
    phase.fresh =
        fresh_requests_until(setup.proxy_port, setup.fresh_request, setup.first_bytes, deadline);
  });
  stream.join();
  fresh.join();
  if (outsider) phase.outsider = outsider->result();
  phase.bridge_memory = memory.stop();
  phase.bridge_cpu = cpu_seconds(setup.cpu_processes) - cpu_before;
  phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return phase;
}

void print_phase(int number, const Phase& p) {
  std::printf("%2d %-9s %9.0f %7zu %7.2f %7.2f %9.3f %6.1f %6.1f %6d", number,
              p.with_outsider ? "outsider"
              : p.with_stream ? "quiet"
                              : "still",
              p.stream_mb_per_s(), p.fresh.ms.size(), percentile(p.fresh.ms, 50),
              percentile(p.fresh.ms, 99), p.bridge_cpu_per_s(), p.bridge_memory.peak.rss_mib,
              p.bridge_memory.last.rss_mib, p.bridge_memory.peak.descriptors);
  if (p.outsider) {
    const OutsiderCounts& o = *p.outsider;
    std::printf(" %8.0f %8ld %6ld %6ld %7.1f %7.1f", (o.opened - o.unconnected) / o.seconds,
                o.refused, o.wrong, o.unconnected, o.refusal_p50_ms, o.refusal_p99_ms);
  } else if (p.with_outsider) {
    std::printf("  (no report from the outsider)");
  }
  std::printf("\n");
  if (p.stream.failed) {
    std::printf("   stream: %d downloads failed, first: %s\n", p.stream.failed,
                p.stream.first_failure.c_str());
  }
  if (p.fresh.failed) {
    std::printf("   fresh requests: %d failed, first: %s\n", p.fresh.failed,
                p.fresh.first_failure.c_str());
  }
  if (p.outsider && p.outsider->wrong) {
    std::printf("   outsider: %ld wrong answers, first: %s\n", p.outsider->wrong,
                p.outsider->first_wrong.c_str());
  }
}

std::string list(const std::vector<double>& values, const char* format) {
  std::string out;
  for (double v : values) {
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    out += (out.empty() ? "" : " ") + std::string(text);
  }
  return out;
}

std::string first_bytes_of(const std::string& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  return bytes;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

std::string median_and_range(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  char text[96];
  const std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), median(values), values.front(), values.back());
  return text;
}

// What one relay's fresh requests show over the pairs: each phase with the stream set against
// the still phase before it.
struct LatencyFigures {
  std::vector<double> still_p50, still_p99, stream_p50, stream_p99, p50_ratio, p99_ratio, mb,
      cpu_per_gib, fresh_cpu_ms, stream_cpu_per_gib;
  bool all_answered = true;

  void add(const Phase& still, const Phase& streaming) {
    all_answered = all_answered && still.fresh.failed == 0 && streaming.fresh.failed == 0 &&
                   streaming.stream.failed == 0 && !still.fresh.ms.empty() &&
                   !streaming.fresh.ms.empty() && streaming.stream.bytes > 0;
    still_p50.push_back(percentile(still.fresh.ms, 50));
    still_p99.push_back(percentile(still.fresh.ms, 99));
    stream_p50.push_back(percentile(streaming.fresh.ms, 50));
    stream_p99.push_back(percentile(streaming.fresh.ms, 99));
    p50_ratio.push_back(stream_p50.back() / still_p50.back());
    p99_ratio.push_back(stream_p99.back() / still_p99.back());
    mb.push_back(streaming.stream_mb_per_s());
    cpu_per_gib.push_back(streaming.bridge_cpu / (streaming.stream.bytes / gib));
    // The fresh requests run all through the stream's phase too, one after another, so their
    // number there follows their latency: the faster they are answered, the more of them share
    // the phase's CPU with the stream. What one costs is measured in the still phase (all of
    // that phase's CPU counted as theirs) and taken out, to leave the stream's own cost.
    const double per_fresh = still.bridge_cpu / std::max<std::size_t>(1, still.fresh.ms.size());
    fresh_cpu_ms.push_back(per_fresh * 1e3);
    stream_cpu_per_gib.push_back(
        (streaming.bridge_cpu - per_fresh * static_cast<double>(streaming.fresh.ms.size())) /
        (streaming.stream.bytes / gib));
  }

  void print(const char* name) const {
    std::printf("%s:\n", name);
    std::printf("  fresh requests without the stream: p50 %s ms, p99 %s ms\n",
                median_and_range(still_p50, "%.2f").c_str(),
                median_and_range(still_p99, "%.2f").c_str());
    std::printf("  fresh requests with the stream:    p50 %s ms, p99 %s ms\n",
                median_and_range(stream_p50, "%.2f").c_str(),
                median_and_range(stream_p99, "%.2f").c_str());
    std::printf("  with/without: p50 %s, p99 %s (pairs %s)\n",
                median_and_range(p50_ratio, "%.2f").c_str(),
                median_and_range(p99_ratio, "%.2f").c_str(), list(p99_ratio, "%.2f").c_str());
    std::printf("  stream: %s MB/s, CPU %s s per GiB\n", median_and_range(mb, "%.0f").c_str(),
                median_and_range(cpu_per_gib, "%.2f").c_str());
    std::printf(
        "  CPU per fresh request in the still phases: %s ms; per GiB of the stream without the "
        "fresh requests' share: %s s\n",
        median_and_range(fresh_cpu_ms, "%.3f").c_str(),
        median_and_range(stream_cpu_per_gib, "%.2f").c_str());
  }
};

// Pairs of a phase without the stream and one with it, for zuno-bridge and then for the nginx
// reverse proxy in front of the same upstream, the two alternating through the run.
int stream_latency_main(const Setup& bridge, const Setup& peer) {
  LatencyFigures ours, nginx;
  int number = 0;
  for (int pair = 0; pair < pairs && !interrupted; ++pair) {
    for (auto [setup, figures, name] :
         {std::tuple{&bridge, &ours, "zuno"}, std::tuple{&peer, &nginx, "nginx"}}) {
      std::this_thread::sleep_for(1s);
      const Phase still = run_phase(*setup, nullptr, phase_length, false);
      std::printf("%-5s ", name);
      print_phase(++number, still);
      std::this_thread::sleep_for(1s);
      const Phase streaming = run_phase(*setup, nullptr, phase_length, true);
      std::printf("%-5s ", name);
      print_phase(++number, streaming);
      figures->add(still, streaming);
    }
  }
  if (interrupted || ours.p99_ratio.size() != pairs || nginx.p99_ratio.size() != pairs) {
    std::fprintf(stderr, "interrupted\n");
    return 1;
  }
  std::printf(
      "\nmedian (range) of %d pairs, each phase with the stream against the still one "
      "before it\n",
      pairs);
  ours.print("zuno-bridge");
  nginx.print("nginx reverse proxy (tuned), same upstream, same run (CPU: its workers)");
  std::printf("  zuno/nginx fresh p99 with the stream: %.2f\n",
              median(ours.stream_p99) / median(nginx.stream_p99));
  const bool p99_met = median(ours.p99_ratio) <= 2;
  std::printf("\ngoals: fresh p99 with the stream <= 2 x without (%.2f, %s); all answered (%s)\n",
              median(ours.p99_ratio), p99_met ? "met" : "MISSED",
              ours.all_answered && nginx.all_answered ? "met" : "MISSED");
  return ours.all_answered && nginx.all_answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--outsider") {
    return outsider_main(std::atoi(argv[2]), argv[3]);
  }
  int outsider_rate = default_outsider_rate;
  // --stream-latency: no outsider; phases with no stream at all and phases with the stream
  // alternate, so that what one fast stream costs fresh requests is set against their time on
  // the same bridge with nothing else going on.
  bool stream_latency = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--rate" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      outsider_rate = std::atoi(argv[++i]);
    } else if (argument == "--stream-latency") {
      stream_latency = true;
    } else {
      std::fprintf(stderr,
                   "usage: outsider_bench [--rate CONNECTIONS_PER_SECOND] [--stream-latency]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = on_interrupt;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  curl_global_init(CURL_GLOBAL_ALL);

  char name[] = "/tmp/zuno-outsider-bench-XXXXXX";
  if (!::mkdtemp(name)) return 1;
  const std::string folder = name;
  // Declared before nginx so that it runs after it: nginx stops through the configuration and
  // pid files in this folder.
  const zuno::bench::RemovedAtExit remove_folder{folder};
  auto certificates = zuno::testing::TestCertificates::make(folder);
  if (certificates.ca.empty()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  const std::string ca = certificates.ca.string();
  const std::string www = folder + "/www";
  if (std::system(("mkdir -p " + www + " && head -c " + std::to_string(file_size) +
                   " /dev/urandom > " + www + "/media.bin && head -c " +
                   std::to_string(small_file_size) + " /dev/urandom > " + www + "/small.bin")
                      .c_str()) != 0 ||
      std::filesystem::file_size(www + "/media.bin") != file_size) {
    std::fprintf(stderr, "could not write the files to serve\n");
    return 1;
  }

  const int upstream_port = zuno::testing::pick_free_port();
  zuno::bench::Nginx upstream(folder, "upstream",
                              "  server {\n    listen 127.0.0.1:" + std::to_string(upstream_port) +
                                  " ssl;\n    ssl_certificate " +
                                  certificates.certificate.string() +
                                  ";\n    ssl_certificate_key " + certificates.key.string() +
                                  ";\n    keepalive_requests 100000;\n    root " + www + ";\n  }\n",
                              "2");
  if (!upstream.ok()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string origin = "https://localhost:" + std::to_string(upstream_port);
  // The peer of --stream-latency: nginx as a tuned reverse proxy in front of the same upstream.
  std::optional<zuno::bench::Nginx> peer;
  const int peer_port = zuno::testing::pick_free_port();
  if (stream_latency) {
    peer.emplace(folder, "peer",
                 zuno::bench::tuned_reverse_proxy("up", upstream_port, peer_port, ca), "2");
    if (!peer->ok()) {
      std::fprintf(stderr, "the nginx reverse proxy did not start\n");
      return 1;
    }
  }
  zuno::testing::BridgeProcess bridge(origin, ca, {},
                                      {"--proxy-peers=tree:" + std::to_string(::getpid())});
  const int proxy_port = bridge.proxy_port();
  for (int i = 0; i < 200 && !zuno::testing::can_connect(upstream_port); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  if (proxy_port == 0) {
    std::fprintf(stderr, "zuno-bridge published no proxy port\n");
    return 1;
  }

  // Started before any thread of this process: only then may a child run more than exec.
  Outsider outsider(proxy_port, origin + "/small.bin");
  if (outsider.pid() <= 0) {
    std::fprintf(stderr, "the outsider did not start\n");
    return 1;
  }
  const pid_t outsider_parent = zuno::bench::parent_of(outsider.pid());
  if (in_own_tree(outsider.pid())) {
    std::fprintf(stderr, "the outsider (pid %d, parent %d) descends from this process\n",
                 outsider.pid(), outsider_parent);
    return 1;
  }

  Setup setup;
  setup.bridge = bridge.pid();
  setup.cpu_processes = {bridge.pid()};
  setup.proxy_port = proxy_port;
  setup.stream_url = "http://127.0.0.1:" + std::to_string(proxy_port) +
                     "/?url=" + zuno::testing::percent_encode(origin + "/media.bin");
  setup.fresh_request = zuno::testing::media_request(proxy_port, origin + "/media.bin",
                                                     "Range: bytes=0-1\r\nConnection: close\r\n");
  setup.first_bytes = first_bytes_of(www + "/media.bin", 2);
  setup.outsider_rate = outsider_rate;

  std::printf(
      "outsider bench: 256 MiB file, nginx upstream over TLS (2 workers), loopback, %u cores "
      "(load average %s)\n",
      std::thread::hardware_concurrency(), load_average().c_str());
  std::printf(
      "zuno-bridge pid %d trusts the tree of this process (pid %d); the outsider is pid %d, its "
      "parent pid %d, outside that tree\n",
      bridge.pid(), ::getpid(), outsider.pid(), outsider_parent);
  std::printf(
      "phases of %.0f s: one stream of the file in a loop and fresh two-byte requests one after "
      "another; with an outsider opening %d connections per second\n\n",
      std::chrono::duration<double>(phase_length).count(), outsider_rate);

  const Phase warm_up = run_phase(setup, nullptr, warm_up_length);
  std::printf("%2s %-9s %9s %7s %7s %7s %9s %6s %6s %6s %8s %8s %6s %6s %7s %7s\n", "", "phase",
              "stream", "fresh", "p50", "p99", "bridge", "RSS", "RSS", "fds", "outsider", "refused",
              "wrong", "unconn", "refusal", "refusal");
  std::printf("%2s %-9s %9s %7s %7s %7s %9s %6s %6s %6s %8s %8s %6s %6s %7s %7s\n", "", "", "MB/s",
              "count", "ms", "ms", "CPU s/s", "peak", "end", "peak", "conn/s", "", "", "", "p50 ms",
              "p99 ms");
  if (stream_latency) {
    for (int i = 0; i < 200 && !zuno::testing::can_connect(peer_port); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    Setup nginx = setup;
    nginx.cpu_processes = peer->processes();
    nginx.bridge = nginx.cpu_processes.back();
    nginx.proxy_port = peer_port;
    nginx.stream_url = "http://127.0.0.1:" + std::to_string(peer_port) + "/media.bin";
    nginx.fresh_request =
        "GET /media.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer_port) +
        "\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n";
    run_phase(nginx, nullptr, warm_up_length);
    return stream_latency_main(setup, nginx);
  }
  std::vector<Phase> phases;
  for (int pair = 0; pair < pairs && !interrupted; ++pair) {
    for (bool with_outsider : {false, true}) {
      std::this_thread::sleep_for(1s);
      if (interrupted) break;
      phases.push_back(run_phase(setup, with_outsider ? &outsider : nullptr, phase_length));
      print_phase(static_cast<int>(phases.size()), phases.back());
    }
  }
  if (interrupted || phases.size() != 2 * pairs) {
    std::fprintf(stderr, "interrupted\n");
    return 1;
  }

  bool all_answered = true;
  long refused = 0, wrong = 0, unconnected = 0;
  std::vector<double> quiet_mb, outsider_mb, stream_ratio, quiet_p50, outsider_p50, quiet_p99,
      outsider_p99, p99_ratio, rate, cpu_per_1000, cpu_per_gib, refusal_p50, refusal_p99,
      rss_growth, quiet_fds, outsider_fds;
  double lowest_rate = 1e18;
  for (int pair = 0; pair < pairs; ++pair) {
    const Phase& quiet = phases[2 * pair];
    const Phase& out = phases[2 * pair + 1];
    for (const Phase* p : {&quiet, &out}) {
      all_answered = all_answered && p->stream.failed == 0 && p->fresh.failed == 0 &&
                     !p->fresh.ms.empty() && p->stream.bytes > 0;
    }
    if (!out.outsider) {
      all_answered = false;
      lowest_rate = 0;
      continue;
    }
    const OutsiderCounts& o = *out.outsider;
    refused += o.refused;
    wrong += o.wrong;
    unconnected += o.unconnected;
    quiet_mb.push_back(quiet.stream_mb_per_s());
    outsider_mb.push_back(out.stream_mb_per_s());
    stream_ratio.push_back(out.stream_mb_per_s() / quiet.stream_mb_per_s());
    quiet_p50.push_back(percentile(quiet.fresh.ms, 50));
    outsider_p50.push_back(percentile(out.fresh.ms, 50));
    quiet_p99.push_back(percentile(quiet.fresh.ms, 99));
    outsider_p99.push_back(percentile(out.fresh.ms, 99));
    p99_ratio.push_back(outsider_p99.back() / quiet_p99.back());
    const double answered_rate = (o.opened - o.unconnected) / o.seconds;
    rate.push_back(answered_rate);
    lowest_rate = std::min(lowest_rate, out.refusals_per_s());
    if (out.refusals_per_s() > 0) {
      cpu_per_1000.push_back((out.bridge_cpu_per_s() - quiet.bridge_cpu_per_s()) /
                             out.refusals_per_s() * 1000);
    }
    cpu_per_gib.push_back(quiet.bridge_cpu / (quiet.stream.bytes / gib));
    refusal_p50.push_back(o.refusal_p50_ms);
    refusal_p99.push_back(o.refusal_p99_ms);
    rss_growth.push_back(out.bridge_memory.peak.rss_mib - quiet.bridge_memory.peak.rss_mib);
    quiet_fds.push_back(quiet.bridge_memory.peak.descriptors);
    outsider_fds.push_back(out.bridge_memory.peak.descriptors);
  }
  std::vector<double> phase_peaks;
  for (const Phase& p : phases) phase_peaks.push_back(p.bridge_memory.peak.rss_mib);
  const double rss_start = warm_up.bridge_memory.last.rss_mib;
  const double rss_end = phases.back().bridge_memory.last.rss_mib;
  const double rss_peak = *std::max_element(phase_peaks.begin(), phase_peaks.end());
  if (quiet_mb.empty()) {
    std::printf("\nno outsider phase was reported\n");
    return 1;
  }

  std::printf("\nmedians of %d pairs (each outsider phase against the quiet phase before it):\n",
              pairs);
  std::printf(
      "  stream:          %.0f MB/s quiet, %.0f MB/s with the outsider; with/without %.2f "
      "(pairs %s)\n",
      median(quiet_mb), median(outsider_mb), median(stream_ratio),
      list(stream_ratio, "%.2f").c_str());
  std::printf(
      "  fresh requests:  p50 %.2f ms quiet, %.2f ms with; p99 %.2f ms quiet, %.2f ms with; p99 "
      "with/without %.2f (pairs %s)\n",
      median(quiet_p50), median(outsider_p50), median(quiet_p99), median(outsider_p99),
      median(p99_ratio), list(p99_ratio, "%.2f").c_str());
  std::printf(
      "  outsider:        %.0f connections/s made (pairs %s), %ld refused in all, %ld wrong, "
      "%ld not connected; time to the refusal p50 %.1f ms, p99 %.1f ms\n",
      median(rate), list(rate, "%.0f").c_str(), refused, wrong, unconnected, median(refusal_p50),
      median(refusal_p99));
  std::printf(
      "  bridge CPU:      %.3f s per 1000 refused connections (pairs %s); %.2f s per GiB "
      "streamed in the quiet phases (pairs %s)\n",
      median(cpu_per_1000), list(cpu_per_1000, "%.3f").c_str(), median(cpu_per_gib),
      list(cpu_per_gib, "%.2f").c_str());
  std::printf(
      "  bridge memory:   RSS %.1f MiB after the warm-up, %.1f MiB at the end, peak %.1f MiB; "
      "peak per phase %s MiB; outsider phase's peak over the quiet one's %+.1f MiB (pairs %s); "
      "open descriptors peak %.0f quiet, %.0f with the outsider\n",
      rss_start, rss_end, rss_peak, list(phase_peaks, "%.1f").c_str(), median(rss_growth),
      list(rss_growth, "%+.1f").c_str(), median(quiet_fds), median(outsider_fds));

  const double minimum_outsider_rate = minimum_outsider_share * outsider_rate;
  const bool rate_met = lowest_rate >= minimum_outsider_rate;
  const bool stream_met = median(stream_ratio) >= 0.9;
  const bool p99_met = median(p99_ratio) <= 2;
  const bool memory_met = rss_peak - rss_start <= flat_memory_mib;
  std::printf(
      "\ngoals: stream with/without >= 0.90 (%.2f, %s); fresh p99 with/without <= 2 (%.2f, %s); "
      "outsider >= %.0f refusals/s in every phase (lowest %.0f, %s) and every answer the refusal "
      "(%ld wrong, %s); the app's own requests all served (%s); bridge memory flat, peak at most "
      "%.0f MiB over the RSS after the warm-up (%+.1f MiB, %s)\n",
      median(stream_ratio), stream_met ? "met" : "MISSED", median(p99_ratio),
      p99_met ? "met" : "MISSED", minimum_outsider_rate, lowest_rate, rate_met ? "met" : "MISSED",
      wrong, wrong == 0 ? "met" : "MISSED", all_answered ? "met" : "MISSED", flat_memory_mib,
      rss_peak - rss_start, memory_met ? "met" : "MISSED");
  return wrong == 0 && rate_met && all_answered ? 0 : 1;
}
