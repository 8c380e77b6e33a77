#include "http/http_client.h"

namespace zuno::http {
namespace {

// Causes come from libcurl and OpenSSL; a line break inside one would split a log line or a
// reply that promises to be a single line.
std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::builder:
      return "builder error";
    case ErrorKind::connect:
      return "error trying to connect";
    case ErrorKind::timeout:
      return "operation timed out";
    case ErrorKind::tls:
      return "TLS handshake failed";
    case ErrorKind::redirect:
      return "error following redirect";
    case ErrorKind::request:
      return "error sending request";
    case ErrorKind::body:
      return "error decoding response body";
  }
  return "error";
}

std::string Error::detailed() const {
  std::string out(describe(kind));
  if (!url.empty()) out += " for url (" + single_line(url) + ")";
  if (!causes.empty()) {
    out += ", caused by: ";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (i > 0) out += " -> ";
      out += single_line(causes[i]);
    }
  }
  return out;
}

std::string Error::one_line() const {
  std::string out(describe(kind));
  if (!url.empty()) out += " for url (" + single_line(url) + ")";
  if (!causes.empty()) out += ": " + single_line(causes.back());
  return out;
}

}  // namespace zuno::http
