/*
 * Decides which responses are redirects to follow and rewrites the request for the next hop. A
 * resolved Location, or the failure to resolve it, is passed into next_hop, which checks the
 * redirect limit before looking at it. No state is kept here: the caller counts the hops, and
 * header removals build up in the request it passes.
 */
#include "http/redirect_policy.h"

#include "base/text.h"

namespace zuno::http {
namespace {

bool is_content_header(std::string_view name) {
  for (std::string_view content : {"Content-Type", "Content-Length", "Content-Encoding",
                                   "Content-Language", "Content-Location", "Transfer-Encoding"}) {
    if (equals_ignoring_ascii_case(name, content)) return true;
  }
  return false;
}

}  // namespace

bool is_followed_redirect(long status, bool has_location) {
  return has_location &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

Result<Url, Error> resolve_location(const Url& current, const std::vector<Header>& headers) {
  using Out = Result<Url, Error>;
  std::string_view location;
  for (const Header& header : headers) {
    // The first Location wins; later duplicates are ignored.
    if (equals_ignoring_ascii_case(header.name, "Location")) {
      location = header.value;
      break;
    }
  }
  auto resolved = parse_url(location, current);
  if (resolved) return std::move(resolved).value();
  // This matches parse_url's message text, so rewording it there would turn a refused scheme into
  // the generic failure below.
  if (resolved.error().starts_with("URL scheme is not allowed")) {
    return Out::failure(Error{ErrorKind::redirect, std::string(location), {resolved.error()}});
  }
  return Out::failure(Error{ErrorKind::redirect,
                            current.request_target(),
                            {"the redirect's location is not a valid URL"}});
}

Result<Url, Error> next_hop(Request& request, const Url& from, long status,
                            const Result<Url, Error>& location, int redirects_done) {
  using Out = Result<Url, Error>;
  // With a limit of 10, a count of 9 still allows the tenth redirect and 10 fails.
  if (redirects_done >= max_redirects) {
    return Out::failure(Error{ErrorKind::redirect, request.url, {"too many redirects"}});
  }
  if (!location) return Out::failure(location.error());
  const Url& to = location.value();
  // A POST answered by 303 becomes a GET, while 307 keeps its method and body.
  if ((status == 301 || status == 302 || status == 303) && request.method != "GET" &&
      request.method != "HEAD") {
    request.method = "GET";
    request.body.reset();
    request.file.reset();
    std::erase_if(request.headers, [](const Header& h) { return is_content_header(h.name); });
  }
  // The parser leaves a default port out, so equal serialisations are equal effective ports.
  if (from.origin() != to.origin()) {
    // The removal is lasting: going from A to B and back to A does not restore these headers.
    std::erase_if(request.headers, [](const Header& h) {
      return equals_ignoring_ascii_case(h.name, "Authorization") ||
             equals_ignoring_ascii_case(h.name, "Cookie");
    });
  }
  request.url = to.request_target();
  return to;
}

}  // namespace zuno::http
