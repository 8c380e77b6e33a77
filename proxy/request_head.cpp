#include "proxy/request_head.h"

#include "base/app_origin.h"
#include "http/url.h"

namespace zuno {
namespace {

// Length of the UTF-8 sequence at the start of valid text, and its code point.
std::size_t next_code_point(std::string_view s, char32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (length > s.size()) length = s.size();
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  code_point = value;
  return length;
}

// Splits off the next field of white-space separated text; empty when none is left.
std::string_view next_field(std::string_view& rest) {
  char32_t c = 0;
  while (!rest.empty()) {
    std::size_t n = next_code_point(rest, c);
    if (!is_white_space(c)) break;
    rest.remove_prefix(n);
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    std::size_t n = next_code_point(rest.substr(end), c);
    if (is_white_space(c)) break;
    end += n;
  }
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

}  // namespace

bool apply_header_line(RequestHead& head, std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return false;
  std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return true;
  // The name is matched as it stands: "Range : x" is not a Range line.
  std::string_view name = trimmed.substr(0, colon);
  std::string_view value = trim_white_space(trimmed.substr(colon + 1));
  if (equals_ignoring_ascii_case(name, "range")) {
    head.range = std::string(value);
    return true;
  }
  // The two guarded headers are matched leniently, so no spelling slips past the checks.
  std::string_view guarded = trim_white_space(name);
  if (equals_ignoring_ascii_case(guarded, "origin")) {
    head.origins.emplace_back(value);
  } else if (equals_ignoring_ascii_case(guarded, "host")) {
    head.hosts.emplace_back(value);
  }
  return true;
}

std::string extract_target(std::string_view request_line) {
  std::string_view rest = request_line;
  next_field(rest);
  std::string_view request_target = next_field(rest);
  std::size_t key = request_target.find("url=");
  if (key == std::string_view::npos) return std::string();
  std::string_view value = request_target.substr(key + 4);
  value = value.substr(0, value.find('&'));
  return percent_decode(value);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(static_cast<unsigned char>(text[i + 1]));
      int low = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
    ++i;
  }
  if (is_valid_utf8(bytes)) return bytes;
  return to_valid_utf8(bytes);
}

bool is_service_target(std::string_view target, std::string_view service_origin) {
  return target.size() > service_origin.size() && target.starts_with(service_origin) &&
         target[service_origin.size()] == '/';
}

std::optional<ProxyRequest> accept_request(RequestHead head, std::string_view service_origin,
                                           std::uint16_t port) {
  if (head.oversized) return std::nullopt;
  std::string target = extract_target(head.request_line);
  if (!is_service_target(target, service_origin)) return std::nullopt;
  // The target goes upstream as the URL parser serialises it (a space from "+" or "%20" and
  // non-ASCII text escaped), and only while that serialisation stays on the service.
  auto address = http::parse_url(target);
  auto service = http::parse_url(service_origin);
  if (!address || !service || address->origin() != service->origin()) return std::nullopt;
  target = address->request_target();
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  for (const std::string& host : head.hosts) {
    if (host != own_host) return std::nullopt;
  }
  for (const std::string& origin : head.origins) {
    if (!is_app_page_origin(origin)) return std::nullopt;
  }
  ProxyRequest request{std::move(target), std::move(head.range), std::nullopt, head.sender_shut};
  if (!head.origins.empty()) request.allowed_origin = std::move(head.origins.back());
  return request;
}

}  // namespace zuno
