#include "http/response_head.h"

#include "base/text.h"

namespace zuno::http::detail {
namespace {

// A line without its CRLF and the OWS before it.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || is_ows(line.back()))) {
    line.remove_suffix(1);
  }
  return line;
}

// "HTTP/1.1 200 OK": the three digits after the version.
std::uint16_t status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::uint16_t status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (!is_ascii_digit(c)) return 0;
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  const std::size_t after = space + 4;
  if (after < line.size() && line[after] != ' ' && line[after] != '\r' && line[after] != '\n') {
    return 0;
  }
  return status;
}

}  // namespace

ResponseHeadReader::Line ResponseHeadReader::read(std::string_view line) {
  if (ended_) return Line::trailer;
  if (line.starts_with("HTTP/")) {
    status_ = status_of(line);
    fields_.clear();
    return Line::status;
  }
  // Only an empty line ends the head; one of spaces is a folded line with nothing in it.
  if (line == "\r\n" || line == "\n") {
    if (status_ >= 100 && status_ < 200) {
      fields_.clear();
      return Line::interim_ended;
    }
    ended_ = true;
    return Line::head_ended;
  }
  // An obsolete line folding continues the previous field's value, joined by one space, as
  // the standard asks of a recipient. After an empty value that space would lead the value,
  // where OWS is never part of it.
  if ((line.front() == ' ' || line.front() == '\t')) {
    std::string_view more = trim_ows(without_line_end(line));
    if (!fields_.empty() && !more.empty()) {
      std::string& value = fields_.back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return Line::field;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Line::field;
  fields_.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                           std::string(trim_ows(without_line_end(line.substr(colon + 1))))});
  return Line::field;
}

}  // namespace zuno::http::detail
