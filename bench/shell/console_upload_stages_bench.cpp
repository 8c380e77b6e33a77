// Where a 50 MiB `zuno_upload_file` call's time goes on the console host's path, stage by stage:
// reading the line from a pipe, parsing the request line (validation of the whole line and
// finding its members), finding the command's argument, and decoding the argument record with
// the byte array. A plain copy of the line, timed in the same run, is the floor each stage is
// set against. The element-at-a-time validator and byte decoder that the scanner replaced
// (support/json_reference.h) are timed in the same run on the same line, as the peer.
//
//   console_upload_stages_bench [--runs N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/arguments.h"
#include "commands/http_args.h"
#include "shell/console_protocol.h"
#include "shell/line_reader.h"
#include "support/json_reference.h"

namespace {

constexpr std::size_t file_size = 50u << 20;

// The call line in object form, bytes last, like the web interface's JSON.stringify.
std::string make_call_line() {
  std::mt19937 generator(7);
  std::string line;
  line.reserve(file_size * 4 + 256);
  line +=
      R"({"id":1,"cmd":"zuno_upload_file","args":{"args":{"url":"https://zuno.app/upload","token":"t","filename":"f.bin","mime_type":"application/octet-stream","bytes":[)";
  for (std::size_t i = 0; i < file_size; ++i) {
    if (i) line += ',';
    line += std::to_string(generator() & 0xFF);
  }
  line += "]}}}\n";
  return line;
}

class NoReply : public zuno::ReplySink {
 public:
  void resolve(zuno::Json) override {}
  void reject(zuno::Json) override {}
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

enum Stage {
  copy_floor,
  read_line,
  parse_line,
  find_argument,
  find_bytes,
  decode_bytes,
  decode_record,
  previous_validate,
  previous_decode,
  stage_count
};

const char* const stage_names[stage_count] = {
    "floor: one copy of the line (memcpy)",
    "LineReader::next from a pipe",
    "parse_request_line (validate + members)",
    "argument_text(\"args\")",
    "find_member(args, \"bytes\")",
    "decode_byte_array",
    "decode_upload_file_args (fields + bytes)",
    "previous: validate the line",
    "previous: decode_byte_array",
};

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

std::vector<double> one_run(const std::string& line) {
  std::vector<double> times(stage_count);
  {
    std::string copy(line.size(), '\0');
    auto started = Clock::now();
    std::memcpy(copy.data(), line.data(), line.size());
    times[copy_floor] = seconds_since(started);
    if (copy.back() != '\n') fail("copy failed");
  }

  int channel[2];
  if (::pipe(channel) != 0) fail("pipe failed");
  std::thread writer([&] {
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t count = ::write(channel[1], line.data() + written, line.size() - written);
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    ::close(channel[1]);
  });
  zuno::console::LineReader reader(channel[0]);
  auto started = Clock::now();
  auto read = reader.next();
  times[read_line] = seconds_since(started);
  writer.join();
  ::close(channel[0]);
  if (!read || read->size() + 1 != line.size()) fail("the line did not arrive whole");

  started = Clock::now();
  auto request = zuno::console::parse_request_line(std::move(*read));
  times[parse_line] = seconds_since(started);
  if (!request) fail("the request line did not parse");

  zuno::CommandCall call{std::move(request->command), std::move(request->payload),
                         zuno::ReplyHandle(std::make_unique<NoReply>())};
  started = Clock::now();
  auto args = zuno::argument_text(call, "args");
  times[find_argument] = seconds_since(started);
  if (!args) fail("no args");

  started = Clock::now();
  auto bytes_text = zuno::json::find_member(*args, "bytes");
  times[find_bytes] = seconds_since(started);
  if (!bytes_text) fail("no bytes");

  {
    started = Clock::now();
    auto bytes = zuno::json::decode_byte_array(*bytes_text);
    times[decode_bytes] = seconds_since(started);
    if (!bytes || bytes->size() != file_size) fail("the bytes did not decode");
  }

  started = Clock::now();
  auto record = zuno::decode_upload_file_args(*args);
  times[decode_record] = seconds_since(started);
  if (!record || record->bytes.size() != file_size) fail("the record did not decode");

  started = Clock::now();
  auto previous_extent = zuno::testing::reference::validate(line);
  times[previous_validate] = seconds_since(started);
  if (!previous_extent) fail("the previous validator refused the line");

  started = Clock::now();
  auto previous_bytes = zuno::testing::reference::decode_byte_array(*bytes_text);
  times[previous_decode] = seconds_since(started);
  if (!previous_bytes || *previous_bytes != record->bytes) fail("the previous decoder disagrees");
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: console_upload_stages_bench [--runs N]\n");
      return 2;
    }
  }
  const std::string line = make_call_line();
  const double line_mb = static_cast<double>(line.size()) / 1e6;
  std::printf("console path of a %zu MiB upload: a %.1f MB line, %d runs\n", file_size >> 20,
              line_mb, runs);
  std::vector<std::vector<double>> samples(stage_count);
  std::vector<std::vector<double>> samples_by_run;
  for (int run = 0; run < runs; ++run) {
    auto times = one_run(line);
    samples_by_run.push_back(times);
    for (int stage = 0; stage < stage_count; ++stage) samples[stage].push_back(times[stage]);
  }
  std::vector<double> medians(stage_count);
  for (int stage = 0; stage < stage_count; ++stage) {
    auto& s = samples[stage];
    std::sort(s.begin(), s.end());
    medians[stage] = s[s.size() / 2];
  }
  for (int stage = 0; stage < stage_count; ++stage) {
    const auto& s = samples[stage];
    std::printf("  %-42s median %7.1f ms  range %7.1f-%7.1f ms  %8.0f MB/s of line  %5.1fx floor\n",
                stage_names[stage], medians[stage] * 1e3, s.front() * 1e3, s.back() * 1e3,
                line_mb / medians[stage], medians[stage] / medians[copy_floor]);
  }
  // What the host does for one call: read, parse, find the argument, decode the record.
  double path =
      medians[read_line] + medians[parse_line] + medians[find_argument] + medians[decode_record];
  double after_read = path - medians[read_line];
  std::printf("  whole path (read + parse + argument + record): %.1f ms, %.0f MB/s of line\n",
              path * 1e3, line_mb / path);
  std::printf("  after the line is read (parse + argument + record): %.1f ms, %.0f MB/s of line\n",
              after_read * 1e3, line_mb / after_read);
  // The previous decoder's equivalent leaves out finding the members, so it is, if anything,
  // flattered; the ratio is taken run by run, both sides timed on the same line.
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    double now = samples_by_run[run][parse_line] + samples_by_run[run][find_argument] +
                 samples_by_run[run][decode_record];
    double before = samples_by_run[run][previous_validate] + samples_by_run[run][previous_decode];
    ratios.push_back(before / now);
  }
  std::sort(ratios.begin(), ratios.end());
  double previous = medians[previous_validate] + medians[previous_decode];
  std::printf("  previous decoder (validate + decode): %.1f ms, %.0f MB/s of line\n",
              previous * 1e3, line_mb / previous);
  std::printf("  speed-up after the line is read, same runs: median %.2fx (range %.2f-%.2f)\n",
              ratios[ratios.size() / 2], ratios.front(), ratios.back());
  return 0;
}
