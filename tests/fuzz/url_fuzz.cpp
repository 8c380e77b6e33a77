// The address parser on arbitrary text, alone and resolved against a base (the text before the
// first line break): it never crashes, what it serialises is printable ASCII with every part free
// of the characters that would end it early, and parsing a serialisation gives it back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool has_any(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

void check_serialisation(const zuno::http::Url& url) {
  const std::string href = url.href();
  for (char c : href) check(c > 0x20 && c < 0x7F);
  check(url.scheme == "http" || url.scheme == "https");
  check(!url.host.empty());
  if (url.host.front() != '[') check(!has_any(url.host, "/?#@:\\ <>[]^|%"));
  check(!has_any(url.username, ":@/?#") && !has_any(url.password, "@/?#"));
  check(url.path.front() == '/' && !has_any(url.path, "?# \"<>`{}"));
  if (url.query) check(!has_any(*url.query, "# \"<>'"));
  if (url.fragment) check(!has_any(*url.fragment, " \"<>`"));
  if (url.port) check(*url.port != (url.scheme == "https" ? 443 : 80));

  auto again = zuno::http::parse_url(href);
  check(again.ok());
  check(again->href() == href);
  auto target = zuno::http::parse_url(url.request_target());
  check(target.ok() && !target->fragment && target->href() == url.request_target());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = zuno::http::parse_url(text)) check_serialisation(*url);

  const std::size_t line_break = text.find('\n');
  if (line_break == std::string_view::npos) return 0;
  auto resolved =
      zuno::http::resolve_redirect(text.substr(0, line_break), text.substr(line_break + 1));
  if (resolved) check_serialisation(*resolved);
  return 0;
}
