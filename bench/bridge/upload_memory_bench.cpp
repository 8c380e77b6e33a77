// Peak resident memory of one 50 MiB `zuno_upload_file` through the console host: a fresh
// zuno-bridge per run is fed the call as one JSON line and posts the file to a local nginx over
// HTTPS. Its peak (VmHWM, read from /proc before it exits) is set against the floor of the
// design, the JSON text plus the decoded file, and against the resident size of an idle
// zuno-bridge measured in the same run.
//
//   upload_memory_bench [--runs N] [--bridge PATH]   (PATH: another build of zuno-bridge)

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/nginx_fixture.h"

namespace {

constexpr std::size_t file_size = 50u << 20;

// The call line in object form, bytes last, like the web interface's JSON.stringify.
std::string make_call_line(const std::string& url) {
  std::mt19937 generator(7);
  std::string line;
  line.reserve(file_size * 4 + 256);
  line +=
      R"({"id":1,"cmd":"zuno_upload_file","args":{"args":{"url":")" + url +
      R"(","token":"bench-token","filename":"f.bin","mime_type":"application/octet-stream","bytes":[)";
  for (std::size_t i = 0; i < file_size; ++i) {
    if (i) line += ',';
    line += std::to_string(generator() & 0xFF);
  }
  line += "]}}}\n";
  return line;
}

long status_kb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::size_t length = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  }
  return -1;
}

struct Run {
  double peak_mb = 0;
  double idle_mb = 0;
  bool uploaded = false;
};

Run one_run(const std::string& program, const zuno::testing::NginxFixture& nginx,
            const std::string& line) {
  Run run;
  zuno::testing::ChildProcess bridge(
      {program, "--service-origin", nginx.origin(), "--ca-file", nginx.ca_file()});
  // An idle host that has answered one call: its libraries, threads and runtime are up.
  if (!bridge.write(R"({"id":0,"cmd":"open_video_window","args":{}})"
                    "\n") ||
      !bridge.read_line()) {
    return run;
  }
  run.idle_mb = static_cast<double>(status_kb(bridge.pid(), "VmRSS:")) * 1024 / 1e6;
  if (!bridge.write(line)) return run;
  auto reply = bridge.read_line(std::chrono::seconds(300));
  // Read while the process is still alive: the peak covers the whole call.
  run.peak_mb = static_cast<double>(status_kb(bridge.pid(), "VmHWM:")) * 1024 / 1e6;
  if (reply) {
    auto answer = nlohmann::json::parse(*reply, nullptr, false);
    run.uploaded = answer.is_object() && answer.contains("ok") && answer["ok"].value("ok", false);
    if (!run.uploaded) std::fprintf(stderr, "reply: %.300s\n", reply->c_str());
  } else {
    std::fprintf(stderr, "no reply from zuno-bridge\n");
  }
  return run;
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// The body bytes nginx read for each upload, from its log line "REQUEST_LENGTH STATUS".
std::vector<long> upload_lengths(const zuno::testing::NginxFixture& nginx) {
  std::vector<long> lengths;
  std::ifstream log(nginx.folder() / "upload.log");
  for (long length, status; log >> length >> status;) lengths.push_back(length);
  return lengths;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string program = ZUNO_BRIDGE_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--bridge" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: upload_memory_bench [--runs N] [--bridge PATH]\n");
      return 2;
    }
  }
  // The default profile would otherwise send the upload to a proxy from the environment.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);

  // nginx reads the whole body (passing it on to its own /echo, which drops it) and logs how
  // much arrived.
  zuno::testing::NginxFixture nginx(
      "    client_max_body_size 0;\n"
      "    location = /upload { access_log upload.log upload;\n"
      "      proxy_pass https://127.0.0.1:$server_port/echo; }\n",
      "  log_format upload '$request_length $status';\n");
  if (!nginx.ready()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string line = make_call_line(nginx.origin() + "/upload");
  // The arguments' text: the line without the envelope around "args" and its newline.
  const double text_mb = static_cast<double>(line.size() - line.find(R"({"args")") - 2) / 1e6;
  const double file_mb = static_cast<double>(file_size) / 1e6;
  const double floor_mb = text_mb + file_mb;

  std::printf("upload peak memory: %zu MiB file through %s to nginx over HTTPS\n", file_size >> 20,
              program.c_str());
  std::printf("  JSON text %.1f MB + file %.1f MB = %.1f MB\n", text_mb, file_mb, floor_mb);
  std::vector<double> peaks, idles, ratios, above_idle;
  for (int i = 0; i < runs; ++i) {
    Run run = one_run(program, nginx, line);
    if (!run.uploaded) {
      std::fprintf(stderr, "run %d: the upload failed\n", i + 1);
      return 1;
    }
    double ratio = run.peak_mb / floor_mb;
    std::printf("  run %d: peak %.1f MB  idle %.1f MB  peak / (text + file) %.3f\n", i + 1,
                run.peak_mb, run.idle_mb, ratio);
    peaks.push_back(run.peak_mb);
    idles.push_back(run.idle_mb);
    ratios.push_back(ratio);
    above_idle.push_back((run.peak_mb - run.idle_mb) / floor_mb);
  }
  // nginx logs a request once its body has been read to the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto lengths = upload_lengths(nginx);
  long short_bodies = std::count_if(lengths.begin(), lengths.end(), [](long length) {
    return length < static_cast<long>(file_size);
  });
  if (static_cast<int>(lengths.size()) != runs || short_bodies != 0) {
    std::fprintf(stderr, "nginx saw %zu uploads, %ld of them shorter than the file\n",
                 lengths.size(), short_bodies);
    return 1;
  }
  auto print = [](const char* name, Spread s, const char* unit, int digits) {
    std::printf("  %-32s median %.*f%s  range %.*f-%.*f%s\n", name, digits, s.median, unit, digits,
                s.low, digits, s.high, unit);
  };
  print("peak", spread(peaks), " MB", 1);
  print("idle zuno-bridge", spread(idles), " MB", 1);
  Spread ratio = spread(ratios);
  print("peak / (text + file)", ratio, "", 3);
  print("(peak - idle) / (text + file)", spread(above_idle), "", 3);
  std::printf("  goal peak / (text + file) <= 1.05: %s (median)\n",
              ratio.median <= 1.05 ? "MET" : "MISSED");
  return 0;
}
