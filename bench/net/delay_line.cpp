// A network link with a round trip, for benchmarks that loopback would flatter: two network
// namespaces, a TUN device in each, and one thread per direction that holds every packet for a
// fixed one-way delay, optionally behind a rate and a drop-tail queue. This kernel has no netem,
// so the line is built here. bench/net/link.py makes the namespaces and addresses around it.
//
//   delay_line --ns-a NAME|PATH --ns-b NAME|PATH [--dev-a NAME] [--dev-b NAME] [--delay-ms D]
//              [--rate-mbit R] [--queue-bytes Q] [--mtu 9000] [--ring-mib 256] [--priority 10]
//              [--control]
//
// The forwarding threads run under SCHED_FIFO at --priority (0: the ordinary scheduler).
// Prints "ready" on standard output once both devices are up. With --control it reads commands
// from standard input, one per line, and ends with its input (so it cannot outlive the program
// that drives it):
//   set delay-ms=D rate-mbit=R queue-bytes=Q   any subset; answered "ok"
//   drop MS                                    an outage: answered "ok"; see below
//   stats                                      one line of counters per direction
// An outage cuts the line at both ends for MS milliseconds from the command: a packet that
// enters the line meanwhile is dropped, and so is one already on it whose release falls
// meanwhile, in both directions. Packets released after the outage ends go through as before;
// `drop 0` ends an outage early, a second drop replaces the first's end.
// SIGTERM, SIGINT and SIGHUP end it too. The devices go with their descriptors.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "delay_line: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Read by both forwarding threads for every packet and written by the control loop; a packet
// that sees half of a change is harmless, so each value stands alone.
struct Settings {
  std::atomic<std::int64_t> delay_ns{0};
  std::atomic<std::int64_t> rate_bits_per_s{0};  // 0: no limit
  std::atomic<std::int64_t> queue_bytes{0};      // 0: no limit but the ring
  // CLOCK_MONOTONIC end of the outage; nothing is dropped once it has passed.
  std::atomic<std::int64_t> outage_until_ns{0};
};

struct Counters {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> queue_drops{0};
  std::atomic<std::uint64_t> ring_drops{0};
  std::atomic<std::uint64_t> write_errors{0};
  std::atomic<std::uint64_t> outage_drops{0};
  // Packets written more than a millisecond after their release time: when this grows, the
  // line itself is the bottleneck and the figures measured over it are not the link's.
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::int64_t> max_late_ns{0};
};

// A FIFO of packets in one preallocated byte region, so the hot path never allocates. Each
// packet is read straight into the region at the tail; a packet never wraps, the few bytes at
// the end that cannot hold the largest packet are skipped. The region is mapped without reserve,
// so only the part a transfer reaches becomes resident.
class PacketRing {
 public:
  struct Packet {
    std::uint64_t offset;  // from the start of the stream of bytes, not of the region
    std::uint32_t length;
    std::int64_t release_ns;
  };

  PacketRing(std::size_t region_bytes, std::size_t max_packet)
      : capacity_(region_bytes), max_packet_(max_packet), packets_(packet_slots) {
    void* region = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) fail("mmap");
    region_ = static_cast<char*>(region);
  }
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;
  ~PacketRing() { ::munmap(region_, capacity_); }

  bool empty() const { return first_ == last_; }
  const Packet& front() const { return packets_[first_ & (packet_slots - 1)]; }
  const char* data(const Packet& packet) const { return region_ + packet.offset % capacity_; }

  // Room for the largest packet at the tail, or nothing when the line is full.
  char* reserve() {
    if (last_ - first_ == packet_slots) return nullptr;
    std::uint64_t start = aligned_tail();
    std::uint64_t in_use_from = empty() ? tail_ : front().offset;
    if (start + max_packet_ - in_use_from > capacity_) return nullptr;
    return region_ + start % capacity_;
  }

  // Keeps the packet just read into the reserved room.
  void commit(std::uint32_t length, std::int64_t release_ns) {
    std::uint64_t start = aligned_tail();
    packets_[last_ & (packet_slots - 1)] = {start, length, release_ns};
    ++last_;
    tail_ = start + (length + 63) / 64 * 64;
  }

  void pop() { ++first_; }

 private:
  static constexpr std::uint64_t packet_slots = std::uint64_t{1} << 18;

  std::uint64_t aligned_tail() const {
    std::uint64_t left = capacity_ - tail_ % capacity_;
    return left < max_packet_ ? tail_ + left : tail_;
  }

  char* region_ = nullptr;
  std::size_t capacity_;
  std::size_t max_packet_;
  std::vector<Packet> packets_;
  std::uint64_t first_ = 0, last_ = 0;
  std::uint64_t tail_ = 0;
};

struct Direction {
  const char* name;
  int in = -1;
  int out = -1;
  Counters counters;
};

constexpr int read_batch = 64;
constexpr std::int64_t late_threshold_ns = 1'000'000;

void forward(Direction& direction, const Settings& settings, std::size_t ring_bytes,
             std::size_t max_packet, int stop_fd, int priority) {
  // The default slack of 50 us would add itself to every release at small delays.
  ::prctl(PR_SET_TIMERSLACK, 1000UL);
  // A link does not wait for the machine's other work: under an ordinary priority a busy build
  // held packets for tens of milliseconds past their release. The threads sleep whenever no
  // packet is due, so they take from others only the time the link's traffic needs.
  if (priority > 0) {
    sched_param param{};
    param.sched_priority = priority;
    if (int error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); error != 0) {
      std::fprintf(stderr, "delay_line: %s runs without real-time priority: %s\n", direction.name,
                   std::strerror(error));
    }
  }
  PacketRing ring(ring_bytes, max_packet);
  std::vector<char> scrap(max_packet);
  Counters& counters = direction.counters;
  // When the bottleneck has finished sending the packets accepted so far. With a rate, a
  // packet's release is its end of serialisation plus the delay: a token bucket no deeper than
  // one packet, as a real link's interface is.
  std::int64_t busy_until = 0;
  pollfd fds[2] = {{direction.in, POLLIN, 0}, {stop_fd, POLLIN, 0}};

  for (;;) {
    // Due packets go first: anything done before them makes them later still.
    std::int64_t now = now_ns();
    while (!ring.empty() && ring.front().release_ns <= now) {
      const PacketRing::Packet& packet = ring.front();
      if (now < settings.outage_until_ns.load(std::memory_order_relaxed)) {
        counters.outage_drops.fetch_add(1, std::memory_order_relaxed);
        ring.pop();
        continue;
      }
      if (::write(direction.out, ring.data(packet), packet.length) < 0) {
        counters.write_errors.fetch_add(1, std::memory_order_relaxed);
      } else {
        counters.packets.fetch_add(1, std::memory_order_relaxed);
        counters.bytes.fetch_add(packet.length, std::memory_order_relaxed);
      }
      std::int64_t late = now - packet.release_ns;
      if (late > late_threshold_ns) counters.late.fetch_add(1, std::memory_order_relaxed);
      if (late > counters.max_late_ns.load(std::memory_order_relaxed))
        counters.max_late_ns.store(late, std::memory_order_relaxed);
      ring.pop();
      now = now_ns();
    }

    int got = 0;
    for (; got < read_batch; ++got) {
      char* room = ring.reserve();
      ssize_t length = ::read(direction.in, room ? room : scrap.data(), max_packet);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        fail(std::string("read ") + direction.name);
      }
      if (!room) {
        counters.ring_drops.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::int64_t arrival = now_ns();
      if (arrival < settings.outage_until_ns.load(std::memory_order_relaxed)) {
        counters.outage_drops.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::int64_t release = arrival + settings.delay_ns.load(std::memory_order_relaxed);
      std::int64_t rate = settings.rate_bits_per_s.load(std::memory_order_relaxed);
      if (rate > 0) {
        std::int64_t start = std::max(arrival, busy_until);
        std::int64_t queue_limit = settings.queue_bytes.load(std::memory_order_relaxed);
        // The bytes still waiting for the wire, ahead of this packet.
        double backlog = static_cast<double>(start - arrival) * rate / 8e9;
        if (queue_limit > 0 && backlog + length > queue_limit) {
          counters.queue_drops.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        busy_until = start + static_cast<std::int64_t>(length * 8e9 / rate);
        release = busy_until + settings.delay_ns.load(std::memory_order_relaxed);
      }
      ring.commit(static_cast<std::uint32_t>(length), release);
    }
    if (got > 0) continue;

    timespec timeout{};
    timespec* wait = nullptr;
    if (!ring.empty()) {
      std::int64_t left = std::max<std::int64_t>(0, ring.front().release_ns - now_ns());
      timeout.tv_sec = left / 1'000'000'000;
      timeout.tv_nsec = left % 1'000'000'000;
      wait = &timeout;
    }
    if (::ppoll(fds, 2, wait, nullptr) < 0 && errno != EINTR) fail("ppoll");
    if (fds[1].revents) return;
  }
}

std::string namespace_path(const std::string& name) {
  return name.find('/') == std::string::npos ? "/run/netns/" + name : name;
}

// Creates the TUN device inside the namespace: a TUN file belongs to the namespace of whoever
// opened it, so this thread enters the namespace, opens and configures, and comes back.
int open_tun_in(const std::string& ns, const std::string& device, int mtu) {
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) fail("open own namespace");
  int target = ::open(namespace_path(ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) fail("open namespace " + ns);
  if (::setns(target, CLONE_NEWNET) != 0) fail("enter namespace " + ns);

  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open /dev/net/tun");
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", device.c_str());
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) fail("TUNSETIFF " + device);

  // Interface ioctls act in the namespace of the socket they go through.
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) fail("socket");
  request.ifr_mtu = mtu;
  if (::ioctl(control, SIOCSIFMTU, &request) != 0) fail("set MTU of " + device);
  // The device's queue towards this program holds what a sender bursts between two reads; the
  // default 500 packets would drop at full speed before the line's own queue is reached.
  request.ifr_qlen = 10000;
  if (::ioctl(control, SIOCSIFTXQLEN, &request) != 0) fail("set queue of " + device);
  if (::ioctl(control, SIOCGIFFLAGS, &request) != 0) fail("get flags of " + device);
  request.ifr_flags |= IFF_UP;
  if (::ioctl(control, SIOCSIFFLAGS, &request) != 0) fail("bring up " + device);
  ::close(control);

  if (::setns(home, CLONE_NEWNET) != 0) fail("return to own namespace");
  ::close(target);
  ::close(home);
  return fd;
}

bool apply_setting(Settings& settings, std::string_view assignment) {
  std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view key = assignment.substr(0, equals);
  std::string value(assignment.substr(equals + 1));
  char* end = nullptr;
  double number = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || number < 0) return false;
  if (key == "delay-ms") {
    settings.delay_ns.store(static_cast<std::int64_t>(number * 1e6));
  } else if (key == "rate-mbit") {
    settings.rate_bits_per_s.store(static_cast<std::int64_t>(number * 1e6));
  } else if (key == "queue-bytes") {
    settings.queue_bytes.store(static_cast<std::int64_t>(number));
  } else {
    return false;
  }
  return true;
}

std::string describe(const Direction& direction) {
  const Counters& c = direction.counters;
  char line[320];
  std::snprintf(line, sizeof line,
                "%s packets=%llu bytes=%llu queue_drops=%llu ring_drops=%llu write_errors=%llu "
                "outage_drops=%llu late=%llu max_late_us=%lld",
                direction.name, static_cast<unsigned long long>(c.packets.load()),
                static_cast<unsigned long long>(c.bytes.load()),
                static_cast<unsigned long long>(c.queue_drops.load()),
                static_cast<unsigned long long>(c.ring_drops.load()),
                static_cast<unsigned long long>(c.write_errors.load()),
                static_cast<unsigned long long>(c.outage_drops.load()),
                static_cast<unsigned long long>(c.late.load()),
                static_cast<long long>(c.max_late_ns.load() / 1000));
  return line;
}

void usage() {
  std::fprintf(stderr,
               "usage: delay_line --ns-a NAME|PATH --ns-b NAME|PATH [--dev-a NAME] [--dev-b NAME]\n"
               "                  [--delay-ms D] [--rate-mbit R] [--queue-bytes Q] [--mtu 9000]\n"
               "                  [--ring-mib 256] [--priority 10] [--control]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string ns_a, ns_b, dev_a = "dl0", dev_b = "dl0";
  int mtu = 9000;
  std::size_t ring_mib = 256;
  bool control = false;
  int priority = 10;
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--ns-a") {
      ns_a = value();
    } else if (arg == "--ns-b") {
      ns_b = value();
    } else if (arg == "--dev-a") {
      dev_a = value();
    } else if (arg == "--dev-b") {
      dev_b = value();
    } else if (arg == "--mtu") {
      mtu = std::atoi(value().c_str());
    } else if (arg == "--ring-mib") {
      ring_mib = std::strtoul(value().c_str(), nullptr, 10);
    } else if (arg == "--priority") {
      priority = std::atoi(value().c_str());
    } else if (arg == "--control") {
      control = true;
    } else if (arg == "--delay-ms" || arg == "--rate-mbit" || arg == "--queue-bytes") {
      if (!apply_setting(settings, std::string(arg.substr(2)) + "=" + value())) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  if (ns_a.empty() || ns_b.empty() || mtu < 576 || ring_mib == 0) {
    usage();
    return 2;
  }

  // Only the main thread takes these signals, through its signalfd; the forwarding threads
  // inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) fail("sigmask");
  ::signal(SIGPIPE, SIG_IGN);
  int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || stop_fd < 0) fail("signalfd/eventfd");

  int fd_a = open_tun_in(ns_a, dev_a, mtu);
  int fd_b = open_tun_in(ns_b, dev_b, mtu);
  auto a_to_b = std::make_unique<Direction>();
  auto b_to_a = std::make_unique<Direction>();
  a_to_b->name = "a->b";
  a_to_b->in = fd_a;
  a_to_b->out = fd_b;
  b_to_a->name = "b->a";
  b_to_a->in = fd_b;
  b_to_a->out = fd_a;
  // Room for the largest packet and a margin, so a packet bigger than the MTU shows up as a
  // write error on the far side instead of being cut silently.
  const std::size_t max_packet = static_cast<std::size_t>(mtu) + 256;
  const std::size_t ring_bytes = ring_mib << 20;
  std::thread forward_a(forward, std::ref(*a_to_b), std::cref(settings), ring_bytes, max_packet,
                        stop_fd, priority);
  std::thread forward_b(forward, std::ref(*b_to_a), std::cref(settings), ring_bytes, max_packet,
                        stop_fd, priority);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string pending;
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {control ? STDIN_FILENO : -1, POLLIN, 0}};
  for (bool running = true; running;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    char chunk[1024];
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string reply;
      if (line == "stats") {
        reply = describe(*a_to_b) + " | " + describe(*b_to_a);
      } else if (line.starts_with("drop ")) {
        std::string value = line.substr(5);
        char* end = nullptr;
        double ms = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || ms < 0) {
          reply = "error: " + line;
        } else {
          settings.outage_until_ns.store(now_ns() + static_cast<std::int64_t>(ms * 1e6));
          reply = "ok";
        }
      } else if (line == "quit") {
        running = false;
        reply = "ok";
      } else if (line.starts_with("set ")) {
        bool ok = true;
        std::string_view rest = std::string_view(line).substr(4);
        while (!rest.empty()) {
          std::size_t space = rest.find(' ');
          std::string_view word = rest.substr(0, space);
          if (!word.empty() && !apply_setting(settings, word)) ok = false;
          rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        reply = ok ? "ok" : "error: " + line;
      } else {
        reply = "error: " + line;
      }
      std::printf("%s\n", reply.c_str());
      std::fflush(stdout);
    }
  }

  std::uint64_t one = 1;
  if (::write(stop_fd, &one, sizeof one) < 0) fail("stop");
  forward_a.join();
  forward_b.join();
  std::fprintf(stderr, "delay_line: %s | %s\n", describe(*a_to_b).c_str(),
               describe(*b_to_a).c_str());
  ::close(fd_a);
  ::close(fd_b);
  return 0;
}
