// Decoding the `bytes` array of a 50 MiB upload: the record decoder's byte scanner against the
// element-at-a-time validator and decoder it replaced (support/json_reference.h) and against a
// document-tree parse of the same text. Each variant runs in its own child process so that its
// peak resident memory is its own.
//
//   upload_decode_bench [--runs N]

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json_scan.h"
#include "commands/http_args.h"
#include "support/json_reference.h"

namespace {

// Forks a child for each variant in each run; the child builds the argument text, decodes it under
// the clock and sends its figures back through a pipe. The parent collects them per variant and
// prints medians, ratios and whether each goal was met. The key in variants picks the branch in
// run_variant, while the position in that array picks the samples the ratios divide, so the
// scanner must stay at 0, the previous decoder at 1 and the tree at 2. The size here is 50 * 2^20
// = 52,428,800 bytes.
constexpr std::size_t file_size = 50u << 20;

// Crosses the pipe as raw bytes, so it must stay trivially copyable: no strings, vectors or
// pointers.
struct Figures {
  double seconds = 0;
  double peak_mb = 0;
  double text_mb = 0;
  std::size_t decoded = 0;
  double cpu_seconds = 0;
};

// CPU time of the whole process across its threads; only the difference between two readings is
// used.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string make_args_text() {
  // The fixed seed gives every child the same text, so variants and runs are comparable.
  std::mt19937 generator(7);
  std::string text;
  // An element takes at most three digits and a comma, and 200 covers the text around the array,
  // so the string never regrows while it is filled.
  text.reserve(file_size * 4 + 200);
  text +=
      R"({"url":"https://zuno.app/upload","token":null,"filename":"f.bin","mime_type":"application/octet-stream","bytes":[)";
  for (std::size_t i = 0; i < file_size; ++i) {
    if (i) text += ',';
    text += std::to_string(generator() & 0xFF);
  }
  text += "]}";
  return text;
}

// field must include the colon, as the number is parsed right after it. atol skips the blanks and
// stops at the unit: "VmHWM: 240000 kB" gives 240000. Returns -1 if no line starts with field.
long resident_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Drops the process's resident-peak mark to the current size, so the peak read afterwards is
// the decoder's (text included), not the text generator's.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Any key other than the two named below runs the document tree.
Figures run_variant(const std::string& variant) {
  std::string text = make_args_text();
  Figures figures;
  // Rates and peaks use MB of 10^6 bytes, whereas file_size is given in MiB.
  figures.text_mb = static_cast<double>(text.size()) / 1e6;
  // The previous decoder is given its array by the current navigation, found before the clock
  // starts: only its validator and its decoder are timed, which flatters it if anything.
  std::optional<zuno::json::ValidJson> bytes_for_previous;
  if (variant == "previous_decoder") {
    auto valid = zuno::json::validate(text);
    if (!valid) std::abort();
    bytes_for_previous = zuno::json::find_member(*valid, "bytes");
  }
  // Has to follow the building of the text and the lookup above, or their memory would count
  // towards the decoder's peak.
  reset_peak();
  const double cpu_started = cpu_seconds();
  auto started = std::chrono::steady_clock::now();
  if (variant == "byte_scanner") {
    // The registry validates the arguments before any decoder sees them.
    auto valid = zuno::json::validate(text);
    // An abort ends the child before it writes its figures; the parent then sees a short read and
    // aborts too, so a failed decode never yields a figure.
    if (!valid) std::abort();
    auto args = zuno::decode_upload_file_args(*valid);
    if (!args) std::abort();
    figures.decoded = args->bytes.size();
  } else if (variant == "previous_decoder") {
    auto extent = zuno::testing::reference::validate(text);
    if (!extent) std::abort();
    auto bytes = zuno::testing::reference::decode_byte_array(*bytes_for_previous);
    if (!bytes) std::abort();
    figures.decoded = bytes->size();
  } else {
    auto document = nlohmann::json::parse(text);
    // The tree and the byte vector are alive together here, and the peak includes both.
    std::vector<std::uint8_t> bytes = document["bytes"].get<std::vector<std::uint8_t>>();
    figures.decoded = bytes.size();
  }
  // Read after the branch has closed, so freeing the decoded data is part of the time for every
  // variant.
  figures.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  figures.cpu_seconds = cpu_seconds() - cpu_started;
  // The high-water mark does not fall when memory is freed, so it can be read after the decoded
  // data is gone. The kernel reports units of 1024 bytes: 240000 becomes 245.76 MB.
  figures.peak_mb = static_cast<double>(resident_kb("VmHWM:")) * 1024 / 1e6;
  return figures;
}

Figures in_child(const std::string& variant) {
  int channel[2];
  if (::pipe(channel) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    Figures figures = run_variant(variant);
    // The struct is far smaller than a pipe's atomic write limit, so it goes out whole. The child
    // leaves through _exit so that it does not flush its copy of the parent's buffered output.
    if (::write(channel[1], &figures, sizeof figures) != sizeof figures) ::_exit(1);
    ::_exit(0);
  }
  ::close(channel[1]);
  Figures figures;
  // Blocks until the child has written. If the child dies first, the closed pipe gives end of
  // file, which fails the size check.
  if (::read(channel[0], &figures, sizeof figures) != sizeof figures) std::abort();
  ::close(channel[0]);
  ::waitpid(pid, nullptr, 0);
  return figures;
}

}  // namespace

struct Variant {
  const char* key;
  const char* name;
};

constexpr Variant variants[] = {
    {"byte_scanner", "byte scanner (validate + decode_upload_file_args)"},
    {"previous_decoder", "previous decoder (reference validate + decode)"},
    {"document_tree", "nlohmann document tree (parse + get bytes)"},
};

// Sorts its own copy, so callers keep their order. An even count yields the upper of the two
// middle values: index 2 of 4. values must not be empty.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      // Zero, negative or non-numeric input becomes 1, so each variant has at least one sample for
      // the medians and for front().
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: upload_decode_bench [--runs N]\n");
      return 2;
    }
  }
  std::printf("upload decoding: %zu MiB file as a JSON array of numbers, %d runs\n",
              file_size >> 20, runs);
  constexpr std::size_t count = std::size(variants);
  std::vector<std::vector<Figures>> samples(count);
  for (int run = 0; run < runs; ++run) {
    // Interleaved, so that a busy spell on the machine falls on every variant alike.
    for (std::size_t v = 0; v < count; ++v) {
      Figures f = in_child(variants[v].key);
      samples[v].push_back(f);
      std::printf("  run %d  %-50s %6.3f s  %7.1f MB/s of text  cpu %6.3f s  peak %7.1f MB\n",
                  run + 1, variants[v].name, f.seconds, f.text_mb / f.seconds, f.cpu_seconds,
                  f.peak_mb);
    }
    // Other time divided by scanner time: 3.0 s against 0.5 s prints 6.00x.
    const Figures& scanner = samples[0].back();
    std::printf("  run %d  scanner / previous decoder: %.2fx   scanner / tree: %.2fx\n", run + 1,
                samples[1].back().seconds / scanner.seconds,
                samples[2].back().seconds / scanner.seconds);
  }
  std::printf("summary (median, range over %d runs):\n", runs);
  for (std::size_t v = 0; v < count; ++v) {
    std::vector<double> rates, peaks;
    for (const Figures& f : samples[v]) {
      rates.push_back(f.text_mb / f.seconds);
      peaks.push_back(f.peak_mb);
    }
    // These iterators point into rates and stay valid below because median_of sorts a copy.
    auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    std::printf("  %-50s %7.1f MB/s of text (%.1f-%.1f)  peak %7.1f MB  (%zu bytes)\n",
                variants[v].name, median_of(rates), *low, *high, median_of(peaks),
                samples[v].front().decoded);
  }
  std::vector<double> over_previous, over_tree;
  for (int run = 0; run < runs; ++run) {
    // Ratios pair samples of the same run before the median is taken, so a slow spell that covers
    // a whole run largely cancels out.
    over_previous.push_back(samples[1][run].seconds / samples[0][run].seconds);
    over_tree.push_back(samples[2][run].seconds / samples[0][run].seconds);
  }
  const double text_mb = samples[0].front().text_mb;
  const double file_mb = static_cast<double>(file_size) / 1e6;
  // Dividing by the median time makes this one rate from a typical run, not an average over all of
  // them.
  const double scanner_rate = text_mb / median_of([&] {
                                std::vector<double> s;
                                for (const Figures& f : samples[0]) s.push_back(f.seconds);
                                return s;
                              }());
  const double previous_ratio = median_of(over_previous);
  const double tree_ratio = median_of(over_tree);
  // The text and the decoded file both have to be in memory, so their sum is the floor to compare
  // with. Values under 256 average about 2.57 digits plus a comma, so the text is near 187 MB and
  // the sum near 240 MB; a peak of 300 MB would give 1.25.
  const double peak_ratio = median_of([&] {
                              std::vector<double> s;
                              for (const Figures& f : samples[0]) s.push_back(f.peak_mb);
                              return s;
                            }()) /
                            (text_mb + file_mb);
  std::printf("  JSON text %.1f MB + file %.1f MB = %.1f MB\n", text_mb, file_mb,
              text_mb + file_mb);
  std::printf("  scanner: %.1f MB/s of text (goal >= 500) %s\n", scanner_rate,
              scanner_rate >= 500 ? "MET" : "MISSED");
  std::printf(
      "  speed-up over the previous decoder, same runs: %.2fx (range %.2f-%.2f, goal >= 6x) %s\n",
      previous_ratio, *std::min_element(over_previous.begin(), over_previous.end()),
      *std::max_element(over_previous.begin(), over_previous.end()),
      previous_ratio >= 6 ? "MET" : "MISSED");
  std::printf("  speed-up over the tree: %.1fx (goal >= 5x) %s\n", tree_ratio,
              tree_ratio >= 5 ? "MET" : "MISSED");
  std::printf("  scanner peak / (text + file): %.2f (goal <= 1.5) %s\n", peak_ratio,
              peak_ratio <= 1.5 ? "MET" : "MISSED");
  // A missed goal shows only in the printed text; the exit status stays 0.
  return 0;
}
