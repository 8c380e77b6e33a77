// Media relay throughput and memory, all in one run over TLS on loopback:
//   (a) libcurl downloading straight from the upstream nginx over HTTPS (the limit),
//   (b) the same download through our proxy (zuno-bridge's listener, plain HTTP to the client),
//   (c) the same through a second nginx configured as a tuned reverse proxy (the peer).
// For one stream of the whole 1 GiB file and for 64 concurrent streams of 64 MiB ranges; then
// the resident memory each proxy adds per connection while 1000 readers have stalled. Ours runs
// twice, with the peer check off and on (--proxy-peers=tree:THIS, the benchmark's own client
// being of its tree), as the app always runs it.

#include <curl/curl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "proxy/bridge_process.h"
#include "support/child_process.h"
#include "support/nginx_fixture.h"
#include "support/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuno::bench::cpu_seconds;
using zuno::bench::median;
using zuno::bench::Nginx;
using zuno::bench::percentile;
using zuno::bench::RemovedAtExit;
using zuno::testing::pick_free_port;

constexpr std::size_t file_size = std::size_t{1} << 30;
constexpr int many_streams = 64;
constexpr std::size_t stream_slice = std::size_t{64} << 20;
constexpr int client_threads = 8;
constexpr int repeats = 3;
constexpr int stalled_connections = 1000;
constexpr int default_fresh_requests = 1000;

// ---- processes ----

long resident(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t pid : pids) total += zuno::testing::resident_bytes(pid);
  return total;
}

// ---- client: libcurl multi, one per thread ----

struct Download {
  std::string url;
  std::string range;  // empty: the whole file
  std::size_t expected = 0;
  std::size_t received = 0;
  CURLcode result = CURLE_OK;
  long status = 0;
};

std::size_t count_bytes(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Download*>(user)->received += size * count;
  return size * count;
}

void run_downloads(std::vector<Download*> downloads, const std::string& ca_file) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (Download* d : downloads) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, d->url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, d);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, d);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (!d->range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, d->range.c_str());
    curl_multi_add_handle(multi, easy);
    handles.push_back(easy);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Download* d = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &d);
    d->result = message->data.result;
    curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &d->status);
  }
  for (CURL* easy : handles) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  curl_multi_cleanup(multi);
}

// Seconds to complete `downloads` spread over `threads` client threads; false when a download
// came up short.
std::pair<double, bool> timed(std::vector<Download>& downloads, const std::string& ca_file,
                              int threads) {
  std::vector<std::vector<Download*>> shares(threads);
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    downloads[i].received = 0;
    shares[i % threads].push_back(&downloads[i]);
  }
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (auto& share : shares) {
    if (!share.empty()) workers.emplace_back(run_downloads, share, ca_file);
  }
  for (auto& worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bool complete = true;
  for (const Download& d : downloads) {
    if (d.received == d.expected) continue;
    complete = false;
    std::fprintf(stderr, "short download: %s range '%s': %zu of %zu bytes, HTTP %ld, curl: %s\n",
                 d.url.c_str(), d.range.c_str(), d.received, d.expected, d.status,
                 curl_easy_strerror(d.result));
  }
  return {seconds, complete};
}

std::vector<Download> one_stream(const std::string& url) {
  return {{url, "", file_size}};
}

std::vector<Download> parallel_streams(const std::string& url) {
  std::vector<Download> downloads;
  const std::size_t step = (file_size - stream_slice) / (many_streams - 1);
  for (int i = 0; i < many_streams; ++i) {
    std::size_t from = i * step;
    downloads.push_back(
        {url, std::to_string(from) + "-" + std::to_string(from + stream_slice - 1), stream_slice});
  }
  return downloads;
}

// ---- stalled readers ----

// Opens `count` requests for the whole file and reads only their heads. Returns the connections,
// which keep the transfers stalled while they live.
std::vector<std::unique_ptr<zuno::testing::RawConnection>> stall(int port,
                                                                 const std::string& request,
                                                                 int count) {
  std::vector<std::unique_ptr<zuno::testing::RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<zuno::testing::RawConnection>(port);
    // A small receive buffer, so the stall shows up at the proxy quickly.
    int size = 4096;
    ::setsockopt(connection->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (!connection->connected() || !connection->send(request)) break;
    connections.push_back(std::move(connection));
  }
  for (auto& connection : connections) connection->receive_some(1024, std::chrono::seconds(30));
  return connections;
}

// Waits until the resident size of `pids` stops growing, and returns it.
long settled_resident(const std::vector<pid_t>& pids) {
  long last = resident(pids);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long now = resident(pids);
    if (std::labs(now - last) < (256l << 10)) return now;
    last = now;
  }
  return last;
}

// Milliseconds until the whole answer to one fresh request (two bytes of the file) is in.
double fresh_request_ms(int port, const std::string& request) {
  auto start = Clock::now();
  zuno::testing::RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return -1;
  bool closed = false;
  connection.receive_all(&closed, std::chrono::seconds(30));
  if (!closed) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The times of `count` fresh requests, one after another, shortest first.
std::vector<double> fresh_request_times(int port, const std::string& request, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(fresh_request_ms(port, request));
  std::sort(times.begin(), times.end());
  return times;
}

// ---- players that pause ----

constexpr int pausing_players = 16;
constexpr std::size_t paused_range = std::size_t{64} << 20;
constexpr std::size_t read_between_pauses = std::size_t{16} << 20;
// Longer than the relay waits before it lets a stalled element's transfer go.
constexpr auto pause_length = std::chrono::seconds(2);

// Each player asks for its own 64 MiB range and reads it to its end, pausing after every
// 16 MiB. The bytes all of them read.
std::uint64_t play_with_pauses(
    int port, const std::function<std::string(std::size_t, std::size_t)>& request) {
  std::atomic<std::uint64_t> read{0};
  std::vector<std::thread> players;
  for (int i = 0; i < pausing_players; ++i) {
    players.emplace_back([&, i] {
      const std::size_t first = i * paused_range;
      zuno::testing::RawConnection player(port);
      if (!player.connected() || !player.send(request(first, first + paused_range - 1))) return;
      std::string head;
      std::size_t body = 0, since_pause = 0;
      for (;;) {
        auto piece = player.receive_some(1 << 16, std::chrono::seconds(60));
        if (!piece || piece->empty()) break;
        std::size_t got = piece->size();
        if (head.find("\r\n\r\n") == std::string::npos) {
          head += *piece;
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          got = head.size() - end - 4;
        }
        body += got;
        since_pause += got;
        if (since_pause >= read_between_pauses && body < paused_range) {
          since_pause = 0;
          std::this_thread::sleep_for(pause_length);
        }
      }
      read += body;
    });
  }
  for (auto& player : players) player.join();
  return read;
}

// What the upstream logged after `from` bytes of its log: bytes sent, and the requests that
// continued a body (they carry If-Range).
struct UpstreamSent {
  std::uint64_t bytes = 0;
  int continuations = 0;
};
UpstreamSent upstream_sent_since(const std::string& log, std::uintmax_t from) {
  UpstreamSent sent;
  std::ifstream lines(log);
  lines.seekg(static_cast<std::streamoff>(from));
  std::string line;
  while (std::getline(lines, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    sent.bytes += std::stoull(line.substr(0, bar));
    if (line.substr(bar + 1) != "-") ++sent.continuations;
  }
  return sent;
}

std::uintmax_t file_length(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  // --ours-only: just (b), one stream, once (to profile the relay).
  // --stalled-only: just the memory and latency figures with stalled readers.
  // --pauses-only: just the players that pause.
  // --fresh N: how many fresh requests are timed, idle and with the stalled readers.
  std::string mode;
  int fresh_requests = default_fresh_requests;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--fresh" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      fresh_requests = std::atoi(argv[++i]);
    } else if (mode.empty() && (argument == "--ours-only" || argument == "--stalled-only" ||
                                argument == "--pauses-only")) {
      mode = argument;
    } else {
      std::fprintf(stderr,
                   "usage: media_relay_bench [--ours-only | --stalled-only | --pauses-only] "
                   "[--fresh N]\n");
      return 2;
    }
  }
  const bool ours_only = mode == "--ours-only";
  const bool stalled_only = mode == "--stalled-only";
  const bool pauses_only = mode == "--pauses-only";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  curl_global_init(CURL_GLOBAL_ALL);

  char name[] = "/tmp/zuno-relay-bench-XXXXXX";
  if (!::mkdtemp(name)) return 1;
  const std::string folder = name;
  // Declared before the nginx instances so that it runs after them: they stop through the
  // configuration and pid files in this folder.
  const RemovedAtExit remove_folder{folder};
  auto certificates = zuno::testing::TestCertificates::make(folder);
  if (certificates.ca.empty()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  const std::string ca = certificates.ca.string();
  std::system(("mkdir -p " + folder + "/www && head -c " + std::to_string(file_size) +
               " /dev/urandom > " + folder + "/www/media.bin")
                  .c_str());

  const int upstream_port = pick_free_port();
  const int relay_port = pick_free_port();
  // The stall figures come from a second port of the upstream whose send buffers are capped:
  // the service stands for a remote host, whose memory is not on the user's machine, so what
  // is measured is the pressure the relays themselves put on this one's.
  const int capped_upstream_port = pick_free_port();
  const int capped_relay_port = pick_free_port();
  // The upstream logs what it sent for each request, for the pausing players' figures.
  const std::string upstream_log = folder + "/upstream.access.log";
  Nginx upstream(folder, "upstream",
                 "  log_format sent '$body_bytes_sent|$http_if_range';\n"
                 "  server {\n    access_log " +
                     upstream_log +
                     " sent;\n"
                     "    listen 127.0.0.1:" +
                     std::to_string(upstream_port) +
                     " ssl;\n    listen 127.0.0.1:" + std::to_string(capped_upstream_port) +
                     " ssl sndbuf=64k;\n    ssl_certificate " + certificates.certificate.string() +
                     ";\n    ssl_certificate_key " + certificates.key.string() +
                     ";\n    keepalive_requests 100000;\n    root " + folder + "/www;\n  }\n",
                 "2");
  auto reverse_proxy = [&](const std::string& name, int upstream, int listen) {
    return zuno::bench::tuned_reverse_proxy(name, upstream, listen, ca);
  };
  Nginx relay(folder, "relay",
              reverse_proxy("up", upstream_port, relay_port) +
                  reverse_proxy("capped", capped_upstream_port, capped_relay_port),
              "auto");
  if (!upstream.ok() || !relay.ok()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string origin = "https://localhost:" + std::to_string(upstream_port);
  zuno::testing::BridgeProcess bridge(origin, ca);
  const int proxy_port = bridge.proxy_port();
  const std::string capped_origin = "https://localhost:" + std::to_string(capped_upstream_port);
  zuno::testing::BridgeProcess capped_bridge(capped_origin, ca);
  const int capped_proxy_port = capped_bridge.proxy_port();
  // The same with the peer check on: this process, whose threads are the clients, is the tree.
  const std::vector<std::string> checked = {"--proxy-peers=tree:" + std::to_string(::getpid())};
  zuno::testing::BridgeProcess checked_bridge(origin, ca, {}, checked);
  const int checked_proxy_port = checked_bridge.proxy_port();
  zuno::testing::BridgeProcess capped_checked_bridge(capped_origin, ca, {}, checked);
  const int capped_checked_proxy_port = capped_checked_bridge.proxy_port();
  for (int i = 0; i < 200 && !(zuno::testing::can_connect(upstream_port) &&
                               zuno::testing::can_connect(relay_port));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (proxy_port == 0 || capped_proxy_port == 0 || checked_proxy_port == 0 ||
      capped_checked_proxy_port == 0) {
    std::fprintf(stderr, "zuno-bridge published no proxy port\n");
    return 1;
  }

  const std::string direct_url = origin + "/media.bin";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port) +
                                "/?url=" + zuno::testing::percent_encode(direct_url);
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(relay_port) + "/media.bin";
  const std::string checked_url = "http://127.0.0.1:" + std::to_string(checked_proxy_port) +
                                  "/?url=" + zuno::testing::percent_encode(direct_url);

  std::printf("media relay: 1 GiB file, nginx upstream over TLS (2 workers), loopback, %u cores\n",
              std::thread::hardware_concurrency());
  std::printf("median of %d runs; MB/s = 10^6 bytes per second\n\n", repeats);
  std::printf("%-34s %12s %12s %12s %8s %8s\n", "", "(a) direct", "(b) ours", "(c) nginx", "b/a",
              "b/c");
  if (ours_only) {
    auto downloads = one_stream(proxy_url);
    auto [seconds, complete] = timed(downloads, ca, 1);
    std::printf("(b) one stream: %.0f MB/s%s\n", file_size / seconds / 1e6,
                complete ? "" : " (short)");
    return 0;
  }
  struct Shape {
    const char* name;
    std::vector<Download> (*make)(const std::string&);
    int threads;
  };
  const Shape shapes[] = {
      {"1 stream, 1 GiB", one_stream, 1},
      {"64 streams x 64 MiB (8 client thr.)", parallel_streams, client_threads},
  };
  bool all_complete = true;
  std::vector<std::string> check_lines;
  for (const Shape& shape :
       stalled_only || pauses_only ? std::span<const Shape>() : std::span(shapes)) {
    // (a) direct, (b) ours, (c) nginx, and ours with the peer check on.
    constexpr int variants = 4;
    double rates[variants];
    const std::string* urls[variants] = {&direct_url, &proxy_url, &relay_url, &checked_url};
    // The relaying processes: zuno-bridge, and nginx's master and workers.
    const std::vector<pid_t> relaying[variants] = {
        {}, {bridge.pid()}, relay.processes(), {checked_bridge.pid()}};
    std::vector<double> samples[variants];
    std::vector<double> cpu_per_gib[variants];
    for (int r = 0; r < repeats; ++r) {
      // Interleaved, so drift in the machine's speed hits all of them alike.
      for (int v = 0; v < variants; ++v) {
        auto downloads = shape.make(*urls[v]);
        std::size_t bytes = 0;
        for (auto& d : downloads) bytes += d.expected;
        const double cpu_before = cpu_seconds(relaying[v]);
        auto [seconds, complete] = timed(downloads, ca, shape.threads);
        const double cpu = cpu_seconds(relaying[v]) - cpu_before;
        all_complete = all_complete && complete;
        samples[v].push_back(bytes / seconds / 1e6);
        cpu_per_gib[v].push_back(cpu / (bytes / double(1 << 30)));
      }
    }
    for (int v = 0; v < variants; ++v) rates[v] = median(samples[v]);
    std::printf("%-34s %7.0f MB/s %7.0f MB/s %7.0f MB/s %8.2f %8.2f\n", shape.name, rates[0],
                rates[1], rates[2], rates[1] / rates[0], rates[1] / rates[2]);
    const double ours_cpu = median(cpu_per_gib[1]), nginx_cpu = median(cpu_per_gib[2]);
    std::printf("%-34s %12s %9.2f s %9.2f s %8s %8.2f\n", "  CPU of the relay per GiB", "",
                ours_cpu, nginx_cpu, "", ours_cpu / nginx_cpu);
    const double checked_cpu = median(cpu_per_gib[3]);
    char line[300];
    std::snprintf(line, sizeof line,
                  "  %-34s %7.0f MB/s on, %7.0f off (%.2f); CPU per GiB %5.2f s on, %5.2f off "
                  "(%.2f)\n",
                  shape.name, rates[3], rates[1], rates[3] / rates[1], checked_cpu, ours_cpu,
                  checked_cpu / ours_cpu);
    check_lines.push_back(line);
  }
  if (!check_lines.empty()) {
    std::printf("\n(b) with the peer check on against off, same runs:\n");
    for (const auto& line : check_lines) std::fputs(line.c_str(), stdout);
  }
  if (!all_complete)
    std::printf("WARNING: some downloads came up short (each is on standard error)\n");

  // Players that pause for longer than the relay waits: ours lets their transfers go and asks
  // for the rest later; what the service had sent beyond what the players read is thrown away.
  if (!stalled_only) {
    std::printf(
        "\n%d players pausing %lld s after every %zu MiB of a %zu MiB range (median of %d runs):\n",
        pausing_players, static_cast<long long>(pause_length.count()), read_between_pauses >> 20,
        paused_range >> 20, repeats);
    struct Paused {
      const char* name;
      int port;
      std::function<std::string(std::size_t, std::size_t)> request;
    };
    const Paused paused[] = {
        {"(b) ours", proxy_port,
         [&](std::size_t first, std::size_t last) {
           return "GET /?url=" + zuno::testing::percent_encode(direct_url) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy_port) +
                  "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) +
                  "\r\n\r\n";
         }},
        {"(c) nginx", relay_port,
         [&](std::size_t first, std::size_t last) {
           return "GET /media.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                  std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n";
         }},
    };
    for (const Paused& way : paused) {
      std::vector<double> continuations, thrown_per_continuation, thrown;
      bool whole = true;
      for (int r = 0; r < repeats; ++r) {
        const auto log_before = file_length(upstream_log);
        const std::uint64_t read = play_with_pauses(way.port, way.request);
        whole = whole && read == std::uint64_t{pausing_players} * paused_range;
        // nginx logs a request once its connection is done with it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const UpstreamSent sent = upstream_sent_since(upstream_log, log_before);
        const double lost = sent.bytes > read ? double(sent.bytes - read) : 0.0;
        continuations.push_back(sent.continuations);
        thrown.push_back(lost / 1048576.0);
        thrown_per_continuation.push_back(sent.continuations ? lost / sent.continuations / 1024.0
                                                             : 0.0);
      }
      std::sort(thrown_per_continuation.begin(), thrown_per_continuation.end());
      std::printf(
          "  %-10s continuations %5.0f, thrown away %7.1f MiB in all, %7.0f KiB per "
          "continuation (range %.0f-%.0f)%s\n",
          way.name, median(continuations), median(thrown), median(thrown_per_continuation),
          thrown_per_continuation.front(), thrown_per_continuation.back(),
          whole ? "" : "; SOME PLAYERS CAME UP SHORT");
    }
  }

  if (pauses_only) return 0;

  // Memory with stalled readers: ours (zuno-bridge) and nginx's (all its processes).
  std::printf(
      "\nresident memory added per connection, %d readers stalled on the 1 GiB file (upstream "
      "send buffers capped at 64 KiB):\n",
      stalled_connections);
  struct Proxy {
    const char* name;
    int port;
    std::string request;
    std::vector<pid_t> pids;
  };
  Proxy proxies[] = {
      {"(b) ours",
       capped_proxy_port,
       "GET /?url=" + zuno::testing::percent_encode(capped_origin + "/media.bin") +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(capped_proxy_port) + "\r\n\r\n",
       {capped_bridge.pid()}},
      {"(b) check",
       capped_checked_proxy_port,
       "GET /?url=" + zuno::testing::percent_encode(capped_origin + "/media.bin") +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(capped_checked_proxy_port) + "\r\n\r\n",
       {capped_checked_bridge.pid()}},
      {"(c) nginx", capped_relay_port, "GET /media.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       relay.processes()},
  };
  std::vector<std::string> latency_lines;
  std::vector<std::pair<double, double>> p99s;  // idle, stalled; in the order of `proxies`
  for (Proxy& proxy : proxies) {
    // Two bytes of the file on a connection of its own, as an element's first request is.
    std::string fresh = proxy.request;
    fresh.insert(fresh.size() - 2, "Range: bytes=0-1\r\nConnection: close\r\n");
    // A few complete requests first, so one-time set-up is not counted per connection.
    for (int i = 0; i < 4; ++i) {
      auto warm = stall(proxy.port, proxy.request, 16);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto idle = fresh_request_times(proxy.port, fresh, fresh_requests);
    const long before = settled_resident(proxy.pids);
    auto connections = stall(proxy.port, proxy.request, stalled_connections);
    const long after = settled_resident(proxy.pids);
    std::printf("  %-10s %4zu connections: %+8.1f MiB in all, %6.1f KiB per connection\n",
                proxy.name, connections.size(), (after - before) / 1048576.0,
                (after - before) / 1024.0 / std::max<std::size_t>(connections.size(), 1));
    const auto stalled = fresh_request_times(proxy.port, fresh, fresh_requests);
    const double idle_p99 = percentile(idle, 99), stalled_p99 = percentile(stalled, 99);
    char line[300];
    std::snprintf(line, sizeof line,
                  "  %-10s idle %6.2f ms (p50 %5.2f), with %zu stalled %6.2f ms (p50 %5.2f, max "
                  "%6.2f), ratio %5.2f\n",
                  proxy.name, idle_p99, percentile(idle, 50), connections.size(), stalled_p99,
                  percentile(stalled, 50), stalled.back(), stalled_p99 / idle_p99);
    latency_lines.push_back(line);
    p99s.push_back({idle_p99, stalled_p99});
    connections.clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  std::printf("\np99 of %d fresh two-byte requests, one after another:\n", fresh_requests);
  for (const auto& line : latency_lines) std::fputs(line.c_str(), stdout);
  std::printf("  peer check on / off: p99 idle %.2f, with stalled readers %.2f\n",
              p99s[1].first / p99s[0].first, p99s[1].second / p99s[0].second);
  std::printf(
      "\ngoals: b/a >= 0.90 (1 stream), >= 0.85 (64 streams); b/c >= 1; CPU per GiB b/c <= 1; "
      "<= 96 KiB per stalled connection; p99 with stalled readers <= 2 x idle; with the peer "
      "check on, within 10 %% of off\n");

  return 0;
}
