// Decoding the `bytes` array of a 50 MiB upload: the record decoder's byte scanner against a
// document-tree parse of the same text. Each variant runs in its own child process so that its
// peak resident memory is its own.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json_scan.h"
#include "commands/http_args.h"

namespace {

constexpr std::size_t file_size = 50u << 20;

struct Figures {
  double seconds = 0;
  double peak_mb = 0;
  double text_mb = 0;
  std::size_t decoded = 0;
};

std::string make_args_text() {
  std::mt19937 generator(7);
  std::string text;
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

Figures run_variant(const std::string& variant) {
  std::string text = make_args_text();
  Figures figures;
  figures.text_mb = static_cast<double>(text.size()) / 1e6;
  reset_peak();
  auto started = std::chrono::steady_clock::now();
  if (variant == "byte_scanner") {
    // The registry validates the arguments before any decoder sees them.
    auto valid = zuno::json::validate(text);
    if (!valid) std::abort();
    auto args = zuno::decode_upload_file_args(*valid);
    if (!args) std::abort();
    figures.decoded = args->bytes.size();
  } else {
    auto document = nlohmann::json::parse(text);
    std::vector<std::uint8_t> bytes = document["bytes"].get<std::vector<std::uint8_t>>();
    figures.decoded = bytes.size();
  }
  figures.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
    if (::write(channel[1], &figures, sizeof figures) != sizeof figures) ::_exit(1);
    ::_exit(0);
  }
  ::close(channel[1]);
  Figures figures;
  if (::read(channel[0], &figures, sizeof figures) != sizeof figures) std::abort();
  ::close(channel[0]);
  ::waitpid(pid, nullptr, 0);
  return figures;
}

}  // namespace

int main() {
  std::printf("upload decoding: %zu MiB file as a JSON array of numbers\n", file_size >> 20);
  Figures scanner = in_child("byte_scanner");
  Figures tree = in_child("document_tree");
  const double file_mb = static_cast<double>(file_size) / 1e6;
  for (const auto& [name, f] :
       {std::pair{"byte scanner (validate + decode_upload_file_args)", scanner},
        std::pair{"nlohmann document tree (parse + get bytes)", tree}}) {
    std::printf("  %-52s %6.2f s  %7.1f MB/s of text  peak %7.1f MB  (%zu bytes)\n", name,
                f.seconds, f.text_mb / f.seconds, f.peak_mb, f.decoded);
  }
  double speedup = tree.seconds / scanner.seconds;
  double peak_ratio = scanner.peak_mb / (scanner.text_mb + file_mb);
  std::printf("  JSON text %.1f MB + file %.1f MB = %.1f MB\n", scanner.text_mb, file_mb,
              scanner.text_mb + file_mb);
  std::printf("  speed-up over the tree: %.1fx (goal >= 5x) %s\n", speedup,
              speedup >= 5 ? "MET" : "MISSED");
  std::printf("  scanner peak / (text + file): %.2f (goal <= 1.5) %s\n", peak_ratio,
              peak_ratio <= 1.5 ? "MET" : "MISSED");
  return 0;
}
