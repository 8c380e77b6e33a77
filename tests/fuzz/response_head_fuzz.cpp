// The response-head reader on arbitrary bytes, handed over the way libcurl's header callback
// hands them: one line at a time with its line end (CRLF or a bare LF), the last line possibly
// without one. Checks what the transfer relies on: only an empty line ends a head and it always
// ends one; interim heads leave nothing behind and never end as the final head; once the final head
// has ended, every later line is a trailer and the head's status and fields stay as they were; a
// folded line only extends the last field's value; names and values carry no line end, no colon in
// a name and no OWS at either end; a status is at most three digits. Reading the same lines with
// bare LF ends in place of CRLF gives the same head.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/response_head.h"

namespace {

using zuno::http::Header;
using zuno::http::detail::ResponseHeadReader;
using Line = ResponseHeadReader::Line;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> header_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

bool is_empty_line(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

bool is_fold(std::string_view line) {
  return line.front() == ' ' || line.front() == '\t';
}

bool same_field(const Header& a, const Header& b) {
  return a.name == b.name && a.value == b.value;
}

bool same_fields(const std::vector<Header>& a, const std::vector<Header>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_field);
}

// The first `count` fields of `before` begin `after`, unchanged.
bool keeps_fields(const std::vector<Header>& before, const std::vector<Header>& after,
                  std::size_t count) {
  return after.size() >= count &&
         std::equal(before.begin(), before.begin() + count, after.begin(), same_field);
}

void check_field(const Header& field) {
  check(field.name.find_first_of(":\n") == std::string::npos);
  check(field.value.find('\n') == std::string::npos);
  check(zuno::trim_ows(field.name) == field.name);
  check(zuno::trim_ows(field.value) == field.value);
  check(!field.value.ends_with('\r'));
}

bool is_interim(std::uint16_t status) {
  return status >= 100 && status < 200;
}

struct Outcome {
  std::vector<Line> steps;
  std::uint16_t status = 0;
  std::vector<Header> fields;
};

Outcome read_checked(const std::vector<std::string>& lines) {
  ResponseHeadReader reader;
  Outcome outcome;
  bool ended = false;
  for (const std::string& line : lines) {
    const std::uint16_t status_before = reader.status();
    const std::vector<Header> before = reader.fields();
    const Line step = reader.read(line);
    outcome.steps.push_back(step);
    check(reader.status() <= 999);
    if (ended) {
      check(step == Line::trailer);
      check(reader.status() == status_before && same_fields(reader.fields(), before));
      continue;
    }
    check(step != Line::trailer);
    check(is_empty_line(line) == (step == Line::interim_ended || step == Line::head_ended));
    if (step != Line::status) check(reader.status() == status_before);
    const std::vector<Header>& after = reader.fields();
    switch (step) {
      case Line::status:
        check(after.empty());
        break;
      case Line::interim_ended:
        check(is_interim(status_before) && after.empty());
        break;
      case Line::head_ended:
        check(!is_interim(reader.status()) && same_fields(after, before));
        ended = true;
        break;
      case Line::field:
        if (is_fold(line)) {
          // A continuation never makes a field of its own, nor touches a name.
          check(after.size() == before.size());
          if (!before.empty()) {
            check(keeps_fields(before, after, before.size() - 1));
            check(after.back().name == before.back().name);
            check(after.back().value.starts_with(before.back().value));
          }
        } else {
          check(after.size() == before.size() || after.size() == before.size() + 1);
          check(keeps_fields(before, after, before.size()));
        }
        break;
      case Line::trailer:
        break;
    }
    for (const Header& field : after) check_field(field);
  }
  outcome.status = reader.status();
  outcome.fields = reader.fields();
  return outcome;
}

// The same lines with a bare LF in place of each CRLF; none when a line ends in CR CR LF, whose
// bare-LF form would read as a CRLF line one CR shorter.
std::optional<std::vector<std::string>> with_bare_lf(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (!line.ends_with("\r\n")) continue;
    if (line.ends_with("\r\r\n")) return std::nullopt;
    line.erase(line.size() - 2, 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines =
      header_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  const Outcome outcome = read_checked(lines);
  if (auto bare = with_bare_lf(lines)) {
    const Outcome again = read_checked(*bare);
    check(again.steps == outcome.steps && again.status == outcome.status &&
          same_fields(again.fields, outcome.fields));
  }
  return 0;
}
