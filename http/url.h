#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zuno::http {

// An absolute http or https address, parsed and serialised the way a web page's own URL parser
// does it, so that what the page asked for is what goes out. Every part is held in its
// serialised form: percent-encoded with upper-case hex, the host lower-cased and in ASCII.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  // A domain, a dotted IPv4 address or a bracketed IPv6 address.
  std::string host;
  // Absent for the scheme's default port.
  std::optional<std::uint16_t> port;
  // Starts with "/".
  std::string path = "/";
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The whole address, fragment included.
  std::string href() const;
  // What a request is sent to: the address without its fragment.
  std::string request_target() const;
  // Scheme, host and the port when it is not the default.
  std::string origin() const;
  std::uint16_t effective_port() const;
};

// Parses an absolute address. A failure carries a one-line reason; a scheme other than http or
// https fails too.
Result<Url, std::string> parse_url(std::string_view input);
// Parses `input` relative to `base`: an absolute address stands on its own, anything else
// (a path, "//host/...", "?query") is resolved against the base.
Result<Url, std::string> parse_url(std::string_view input, const Url& base);

// Where a redirect's Location leads from the address that answered with it.
Result<Url, std::string> resolve_redirect(std::string_view current, std::string_view location);

}  // namespace zuno::http
