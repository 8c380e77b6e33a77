// zuno_fetch calls per second and latency against a loopback HTTPS server (nginx), beside raw
// libcurl multi making the same requests with the same concurrency in the same run.

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/settings.h"
#include "commands/zuno_fetch.h"
#include "support/child_process.h"
#include "support/tinyproxy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls in flight; the run measures each level in turn.
int concurrency = 16;
// Each level gets a fresh RawClient and two warm-up rounds, so no raw connections carry over from
// one level to the next.
constexpr int concurrency_levels[] = {16, 64};
constexpr int calls_per_round = 8000;
// An odd count gives the median in main a true middle value.
constexpr int rounds = 3;

// latencies_ms gets one entry per finished call, failed ones included, so its size doubles as the
// call count.
struct Round {
  double seconds = 0;
  std::vector<double> latencies_ms;
  int failures = 0;
  double calls_per_second() const { return latencies_ms.size() / seconds; }
  // Sorts a copy and takes the element at or just below the rank, without interpolating. With 8000
  // latencies, p = 0.99 gives 0.99 * 7999 = 7919.01, so index 7919. It needs at least one latency.
  double percentile(double p) const {
    std::vector<double> sorted = latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
  }
};

bool run_command(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// ---- raw libcurl multi ----

struct RawTransfer {
  // The constructor of RawClient hands libcurl the address of each element, so the vector holding
  // them must not be resized afterwards.
  CURL* easy = nullptr;
  std::string body;
  Clock::time_point started;
};

// libcurl may deliver one reply in several pieces, hence the append. Returning anything but the
// full size would make it abort the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<RawTransfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Raw libcurl as its users run it: one multi handle and one easy handle per request in flight,
// kept across rounds so that their connections stay open, as the profile's do.
struct RawClient {
  RawClient(const std::string& url, const std::string& ca_file) : transfers(concurrency) {
    multi = curl_multi_init();
    for (const std::string& line :
         {std::string("Content-Type: application/json"), std::string("Accept: application/json"),
          "Origin: " + zuno::service_origin(), "Referer: " + zuno::service_referer()}) {
      // curl_slist_append copies the string, so the temporaries in the loop may go. The list
      // itself is not copied by the easy handles and has to outlive them.
      headers = curl_slist_append(headers, line.c_str());
    }
    for (auto& t : transfers) {
      t.easy = curl_easy_init();
      curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(t.easy, CURLOPT_CAINFO, ca_file.c_str());
      // HTTP/1.1 carries one request at a time on a connection, so every transfer in flight needs
      // a connection of its own.
      curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, append_body);
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
      // The same pointer serves twice: append_body receives it as user, and raw_round gets it back
      // from a finished handle.
      curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
      curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, 20000L);
      curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    }
  }
  ~RawClient() {
    // The easy handles go first, since they still refer to the header list, which is freed last.
    for (auto& t : transfers) curl_easy_cleanup(t.easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::vector<RawTransfer> transfers;
};

// Keeps every transfer busy until the wanted number has been started, then drains the rest. calls
// must be at least the number of transfers, because the first loop starts them all: with 500 calls
// and 16 transfers, 16 start at once and the other 484 each follow a completion.
Round raw_round(RawClient& client, int calls) {
  Round round;
  int started = 0;
  auto start = [&](RawTransfer& t) {
    t.body.clear();
    t.started = Clock::now();
    curl_multi_add_handle(client.multi, t.easy);
    ++started;
  };
  auto begin = Clock::now();
  for (auto& t : client.transfers) start(t);
  int running = 1;
  for (;;) {
    curl_multi_perform(client.multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(client.multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      RawTransfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      // The result is read before curl_multi_remove_handle, which invalidates the message. A
      // transfer that completes with a status other than 200 is a failure too.
      if (message->data.result != CURLE_OK || status != 200) ++round.failures;
      round.latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - t->started).count());
      // An easy handle must leave the multi handle before it can be added again. Its connection
      // stays in the multi handle's pool, ready for the next start.
      curl_multi_remove_handle(client.multi, t->easy);
      if (started < calls) start(*t);
    }
    // The exit counts finished calls rather than using running, which was set before the loop
    // above restarted any handles.
    if (static_cast<int>(round.latencies_ms.size()) >= calls) break;
    // 100 ms is only the upper bound; socket activity or an earlier libcurl timer ends the wait
    // sooner.
    curl_multi_poll(client.multi, nullptr, 0, 100, nullptr);
  }
  round.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return round;
}

// ---- zuno_fetch ----

class CountingSink final : public zuno::ReplySink {
 public:
  explicit CountingSink(std::atomic<int>& failures) : failures_(failures) {}
  void resolve(zuno::Json value) override {
    // A reply without a status reads as 0 and so counts as a failure.
    if (value.value("status", 0) != 200) ++failures_;
  }
  void reject(zuno::Json) override { ++failures_; }

 private:
  std::atomic<int>& failures_;
};

// Shared by all workers of one round. It lives on the stack of zuno_round, which must not return
// while a worker can still touch it.
struct ZunoRound {
  std::string args;
  int calls = 0;
  // Hands out call numbers. Each worker overshoots once to learn that the work is gone: 16 workers
  // and 8000 calls leave it at 8016.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex lock;
  std::condition_variable done;
  int finished_workers = 0;
  // One vector per worker, sized from concurrency when the round is built, so workers record
  // without a lock and concurrency must not change during a round.
  std::vector<std::vector<double>> latencies =
      std::vector<std::vector<double>>(static_cast<std::size_t>(concurrency));
};

// A coroutine's parameters live in its frame; a capturing lambda's captures would not.
asio::awaitable<void> zuno_worker(ZunoRound& state, int worker) {
  while (state.next.fetch_add(1) < state.calls) {
    auto started = Clock::now();
    // The arguments are parsed anew for every call after the clock has started, so that cost is
    // part of the measured latency.
    zuno::CommandCall call{"zuno_fetch", zuno::JsonArgs::from_text(state.args).value(),
                           zuno::ReplyHandle(std::make_unique<CountingSink>(state.failures))};
    // The worker takes its next call only after this one ends, so the number of workers is the
    // number of calls in flight.
    co_await zuno::zuno_fetch(std::move(call));
    state.latencies[worker].push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  // Notifying under the lock keeps zuno_round from waking and destroying state before notify_all
  // has finished. The lock also makes the recorded latencies visible to the waiting thread.
  std::lock_guard guard(state.lock);
  if (++state.finished_workers == concurrency) state.done.notify_all();
}

Round zuno_round(const std::string& url, int calls) {
  ZunoRound state;
  state.args =
      zuno::Json{{"args", {{"method", "get"}, {"url", url}, {"token", "bench-token"}}}}.dump();
  state.calls = calls;
  auto begin = Clock::now();
  // This thread blocks below, so the workers have to make progress on other threads.
  for (int w = 0; w < concurrency; ++w) zuno::spawn_detached(zuno_worker(state, w));
  std::unique_lock guard(state.lock);
  state.done.wait(guard, [&] { return state.finished_workers == concurrency; });
  Round round;
  // The clock is read before the latencies are merged, which keeps the merge out of the rate.
  round.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& l : state.latencies) {
    round.latencies_ms.insert(round.latencies_ms.end(), l.begin(), l.end());
  }
  round.failures = state.failures;
  return round;
}

// Connections nginx saw per client tag, from its access log ("$connection $arg_client").
std::map<std::string, std::set<std::string>> connections_by_client(const std::string& log_file) {
  // The set drops repeats: three requests tagged raw on connection 7 leave a single entry under
  // raw.
  std::ifstream log(log_file);
  std::map<std::string, std::set<std::string>> seen;
  std::string connection, client;
  while (log >> connection >> client) seen[client].insert(connection);
  return seen;
}

}  // namespace

int main() {
  char folder_template[] = "/tmp/zuno-fetch-bench-XXXXXX";
  std::string folder = ::mkdtemp(folder_template);
  std::string quiet = " >/dev/null 2>&1";
  bool certificates =
      run_command("cd " + folder +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Bench CA' "
                  "-keyout ca.key -out ca.pem" +
                  quiet +
                  " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
                  "-out server.csr" +
                  quiet +
                  " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext"
                  " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-days 2 -extfile server.ext -out server.pem" +
                  quiet);
  if (!certificates) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  int port = zuno::testing::unused_port();
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // starts. "daemon off" keeps nginx as the direct child, so that its pid can be signalled.
  // keepalive_requests lies far above the 24,500 calls a client makes per level, so nginx does not
  // retire connections during a round.
  std::ofstream(folder + "/nginx.conf")
      << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 2;\ndaemon off;\n"
      << "pid " << folder << "/nginx.pid;\nerror_log " << folder << "/error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n  log_format bench '$connection $arg_client';\n"
      << "  access_log " << folder << "/access.log bench;\n"
      << "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << folder << "/server.pem;\n"
      << "    ssl_certificate_key " << folder << "/server.key;\n"
      << "    location / { default_type application/json; return 200 "
         "'{\"ok\":true,\"items\":[1,2,3],\"text\":\"reply\"}'; }\n  }\n}\n";
  zuno::testing::ChildProcess nginx(
      {"/usr/sbin/nginx", "-p", folder, "-c", folder + "/nginx.conf"});
  // Up to 200 tries 25 ms apart, so about five seconds for nginx to start listening.
  for (int i = 0; i < 200 && !zuno::testing::accepts_connections(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!zuno::testing::accepts_connections(port)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  // libcurl takes proxies from these variables, and a proxy would put another hop into the
  // measurement.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  zuno::set_service_origin(origin);
  zuno::set_extra_ca_file(folder + "/ca.pem");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string raw_url = origin + "/ping?client=raw";
  std::string zuno_url = origin + "/ping?client=zuno";
  int total_calls = 0;
  std::printf("fetch: %d calls per round, nginx over TLS on loopback\n", calls_per_round);
  for (int level : concurrency_levels) {
    // Must be set before RawClient and ZunoRound are built, as both size themselves from it. No
    // worker is running at this point.
    concurrency = level;
    RawClient raw_client(raw_url, folder + "/ca.pem");
    // Warm-up with the results thrown away: connections and TLS handshakes are made here, outside
    // the timed rounds.
    raw_round(raw_client, 500);
    zuno_round(zuno_url, 500);
    // Counts the warm-up as well, since the access log does: 24,500 per level and 49,000 after
    // both.
    total_calls += 500 + rounds * calls_per_round;
    std::printf(" %d calls in flight\n", concurrency);
    std::vector<double> raw_rates, zuno_rates;
    for (int r = 0; r < rounds; ++r) {
      // The two clients alternate within each round, so slow drift of the machine touches both.
      for (bool ours : {false, true}) {
        Round round =
            ours ? zuno_round(zuno_url, calls_per_round) : raw_round(raw_client, calls_per_round);
        (ours ? zuno_rates : raw_rates).push_back(round.calls_per_second());
        std::printf("  round %d %-22s %8.0f calls/s  p50 %6.3f ms  p99 %6.3f ms  failures %d\n",
                    r + 1, ours ? "zuno_fetch" : "raw libcurl multi", round.calls_per_second(),
                    round.percentile(0.50), round.percentile(0.99), round.failures);
      }
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // Above 1 means zuno_fetch was faster; 900 against 1000 calls/s gives 0.90, which meets the
    // goal.
    double ratio = median(zuno_rates) / median(raw_rates);
    std::printf(
        "  median: zuno_fetch %.0f calls/s, raw libcurl %.0f calls/s, ratio %.2f (goal >= 0.8) "
        "%s\n",
        median(zuno_rates), median(raw_rates), ratio, ratio >= 0.8 ? "MET" : "MISSED");
  }
  // Covers both levels together. Raw libcurl needs at least 16 + 64 = 80 connections, as each
  // level has its own client.
  auto seen = connections_by_client(folder + "/access.log");
  std::printf("connections used: zuno_fetch %zu for %d calls, raw libcurl %zu for %d calls\n",
              seen["zuno"].size(), total_calls, seen["raw"].size(), total_calls);
  nginx.close_stdin();
  ::kill(nginx.pid(), SIGQUIT);
  nginx.wait(std::chrono::seconds(5));
  // _exit does not flush stdio, so without this, buffered results would be lost when output goes
  // to a pipe or file.
  std::fflush(stdout);
  ::_exit(0);
}
