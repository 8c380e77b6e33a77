// Descriptors zuno-bridge still holds after media streams have ended, over what it held once
// ready, for three ways of using it:
//   stalled+fresh: 1000 streams whose readers stall on a 1 GiB file, then 150 fresh two-byte
//                  requests at once (a page's burst) while they stall, then the stalled
//                  streams close;
//   short+stalled: 1000 streams of a 100 KiB file whose readers read nothing: the body fits in
//                  the socket buffers on the way, so the transfers end while the streams look
//                  stalled; then they close;
//   stalled:       1000 streams stalled on the 1 GiB file and nothing else, then they close.
// Each run starts a fresh bridge against nginx over TLS on loopback. Its baseline is taken
// once 16 streams opened and closed have set up every loop (each loop's event reactor and
// libcurl multi handle are made on first use and kept: their descriptors are printed as the
// loops' own). Then the descriptors are counted every half second after the last stream
// closed; the figures are the counts 3 s and 5 s after, median and range of the runs, and what
// the descriptors over the baseline were 3 s after in each run (TCP sockets to the service and
// from elements by state, TCP sockets closed under their descriptors, other sockets, the rest).
//
//   stream_descriptors_bench [--runs N] [--only NAME] [--hold-ms MS]
//
// --hold-ms: how long the streams stay open once their heads have arrived (default 2000,
// longer than the relay waits before it lets a stalled stream's transfer go).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "proxy/bridge_process.h"
#include "support/nginx_fixture.h"
#include "support/process_descriptors.h"
#include "support/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuno::testing::ProcessDescriptors;
using zuno::testing::RawConnection;

constexpr int streams = 1000;
constexpr int fresh_requests = 150;
constexpr int warm_up_streams = 16;
constexpr int samples = 10;  // every half second for 5 s
constexpr auto sample_step = std::chrono::milliseconds(500);

struct Scenario {
  const char* name;
  const char* path;  // what the streams ask for
  int fresh;         // fresh requests at once while they stall
};

// What the descriptors over the baseline are, in words.
std::string breakdown(const ProcessDescriptors& now, const ProcessDescriptors& baseline,
                      int service_port, int proxy_port) {
  std::map<std::string, int> kinds;
  auto count = [&](const ProcessDescriptors& d, int sign) {
    for (const auto& socket : d.tcp) {
      const std::string kind = socket.remote_port == service_port                      ? "service "
                               : socket.local_port == proxy_port && socket.state != 10 ? "element "
                                                                                       : "tcp ";
      kinds[kind + zuno::testing::tcp_state_name(socket.state)] += sign;
    }
    kinds["closed tcp"] += sign * d.closed_tcp;
    kinds["other sockets"] += sign * d.other_sockets;
    kinds["other"] += sign * d.other;
  };
  count(now, 1);
  count(baseline, -1);
  std::string text;
  for (const auto& [kind, n] : kinds) {
    if (n != 0) text += " " + kind + " " + std::to_string(n) + ",";
  }
  if (!text.empty()) text.pop_back();
  return text.empty() ? " none" : text;
}

// Opens `count` streams for `request` whose readers read only the head, from sockets with a
// small receive buffer so that they stall after a few KiB.
std::vector<std::unique_ptr<RawConnection>> open_streams(int port, const std::string& request,
                                                         int count) {
  std::vector<std::unique_ptr<RawConnection>> opened;
  for (int i = 0; i < count; ++i) {
    auto element = std::make_unique<RawConnection>(RawConnection::Unconnected{});
    int size = 4096;
    ::setsockopt(element->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (!element->connect_to(port) || !element->send(request)) break;
    opened.push_back(std::move(element));
  }
  int heads = 0;
  for (auto& element : opened) {
    auto head = element->receive_some(1024);
    if (head && head->rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++heads;
  }
  if (heads != count) std::fprintf(stderr, "only %d of %d streams answered\n", heads, count);
  return opened;
}

// Sends `count` requests at once and reads each answer to its end; how many were answered with
// `status`.
int at_once(int port, const std::string& request, int count, const std::string& status) {
  std::vector<std::unique_ptr<RawConnection>> sent;
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<RawConnection>(port);
    if (!connection->connected() || !connection->send(request)) break;
    sent.push_back(std::move(connection));
  }
  int answered = 0;
  for (auto& connection : sent) {
    if (connection->receive_all().rfind(status, 0) == 0) ++answered;
  }
  return answered;
}

struct Run {
  int loops_own = 0;      // what the ready baseline holds over the bridge just started
  std::vector<int> over;  // over the ready baseline at each sample
  std::string at_3s;
};

Run run_once(const Scenario& scenario, zuno::testing::NginxFixture& nginx,
             std::chrono::milliseconds hold) {
  zuno::testing::BridgeProcess bridge(nginx.origin(), nginx.ca_file());
  const int port = bridge.proxy_port();
  Run run;
  if (port == 0) {
    std::fprintf(stderr, "zuno-bridge published no proxy port\n");
    return run;
  }
  const ProcessDescriptors started = zuno::testing::process_descriptors(bridge.pid());
  const std::string big = zuno::testing::media_request(port, nginx.origin() + "/big.bin");
  open_streams(port, big, warm_up_streams);
  // The warm-up's streams close with their transfers: nothing of them is pooled.
  ProcessDescriptors baseline = zuno::testing::process_descriptors(bridge.pid());
  for (int i = 0; i < 200 && baseline.connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    baseline = zuno::testing::process_descriptors(bridge.pid());
  }
  run.loops_own = baseline.total - started.total;

  auto opened = open_streams(
      port, zuno::testing::media_request(port, nginx.origin() + scenario.path), streams);
  std::this_thread::sleep_for(hold);
  if (scenario.fresh > 0) {
    const std::string fresh =
        zuno::testing::media_request(port, nginx.origin() + "/small.bin", "Range: bytes=0-1\r\n");
    const int answered = at_once(port, fresh, scenario.fresh, "HTTP/1.1 206");
    if (answered != scenario.fresh) std::fprintf(stderr, "only %d fresh answers\n", answered);
  }
  opened.clear();
  const auto closed = Clock::now();
  for (int i = 1; i <= samples; ++i) {
    std::this_thread::sleep_until(closed + i * sample_step);
    const ProcessDescriptors now = zuno::testing::process_descriptors(bridge.pid());
    run.over.push_back(now.total - baseline.total);
    if (i * sample_step == std::chrono::seconds(3)) {
      run.at_3s = breakdown(now, baseline, nginx.port(), port);
    }
  }
  return run;
}

std::string median_and_range(std::vector<double> values) {
  if (values.empty()) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%3.0f (%.0f-%.0f)", zuno::bench::median(values),
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string only;
  std::chrono::milliseconds hold{2000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--only") only = argv[i + 1];
    if (option == "--hold-ms") hold = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * streams + 400) {
    std::fprintf(stderr, "too few descriptors for %d streams\n", streams);
    return 1;
  }

  zuno::testing::NginxFixture nginx;
  if (!nginx.ready()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.error_log().c_str());
    return 1;
  }
  std::ofstream(nginx.www() / "big.bin").close();
  std::filesystem::resize_file(nginx.www() / "big.bin", std::size_t{1} << 30);
  std::ofstream(nginx.www() / "short.bin") << std::string(100 << 10, 'x');
  std::ofstream(nginx.www() / "small.bin") << std::string(4096, 'x');

  std::printf(
      "descriptors of zuno-bridge over its ready baseline after %d streams closed (held %lld ms "
      "after their heads), %d runs:\n",
      streams, static_cast<long long>(hold.count()), runs);
  const Scenario scenarios[] = {{"stalled+fresh", "/big.bin", fresh_requests},
                                {"short+stalled", "/short.bin", 0},
                                {"stalled", "/big.bin", 0}};
  for (const Scenario& scenario : scenarios) {
    if (!only.empty() && only != scenario.name) continue;
    std::vector<Run> done;
    for (int r = 0; r < runs; ++r) done.push_back(run_once(scenario, nginx, hold));
    auto figure = [&](int sample) {
      std::vector<double> values;
      for (const Run& run : done) {
        if (static_cast<int>(run.over.size()) > sample) values.push_back(run.over[sample]);
      }
      return median_and_range(values);
    };
    std::vector<double> loops_own;
    for (const Run& run : done) loops_own.push_back(run.loops_own);
    std::printf("  %-14s 3 s after: %s   5 s after: %s   (the loops' own: %s)\n", scenario.name,
                figure(5).c_str(), figure(9).c_str(), median_and_range(loops_own).c_str());
    for (std::size_t r = 0; r < done.size(); ++r) {
      std::string timeline;
      for (int over : done[r].over) timeline += " " + std::to_string(over);
      std::printf("    run %zu, every 0.5 s:%s\n      at 3 s:%s\n", r + 1, timeline.c_str(),
                  done[r].at_3s.c_str());
    }
  }
  std::printf("goal: <= 32 over the baseline 3 s after the last stream closed\n");
  return 0;
}
