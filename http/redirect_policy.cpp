#include "http/redirect_policy.h"

#include "base/text.h"
#include "http/curl_handles.h"
#include "http/url.h"

namespace zuno::http {
namespace {

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  CurlText owner(text);
  return std::string(text);
}

bool is_content_header(std::string_view name) {
  for (std::string_view content : {"Content-Type", "Content-Length", "Content-Encoding",
                                   "Content-Language", "Content-Location", "Transfer-Encoding"}) {
    if (equals_ignoring_ascii_case(name, content)) return true;
  }
  return false;
}

}  // namespace

Result<Origin, std::string> parse_origin(const std::string& url) {
  using Out = Result<Origin, std::string>;
  CurlUrl handle{curl_url()};
  if (!handle) return Out::failure("out of memory");
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return Out::failure(std::string("invalid URL: ") + curl_url_strerror(code));
  }
  Origin origin;
  origin.scheme = url_part(handle.get(), CURLUPART_SCHEME).value_or("");
  if (origin.scheme != "http" && origin.scheme != "https") {
    return Out::failure("URL scheme is not allowed: " + origin.scheme);
  }
  auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Out::failure("URL has no host");
  origin.host = *host;
  origin.port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return origin;
}

bool is_followed_redirect(long status, bool has_location) {
  return has_location &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

Result<std::string, Error> resolve_location(const std::string& current,
                                            const std::vector<Header>& headers) {
  using Out = Result<std::string, Error>;
  std::string_view location;
  for (const Header& header : headers) {
    if (equals_ignoring_ascii_case(header.name, "Location")) {
      location = header.value;
      break;
    }
  }
  auto resolved = resolve_redirect(current, location);
  if (resolved) return resolved->request_target();
  if (resolved.error().starts_with("URL scheme is not allowed")) {
    return Out::failure(Error{ErrorKind::redirect, std::string(location), {resolved.error()}});
  }
  return Out::failure(
      Error{ErrorKind::redirect, current, {"the redirect's location is not a valid URL"}});
}

Result<Origin, Error> next_hop(Request& request, const Origin& from, long status,
                               const Result<std::string, Error>& resolved, int redirects_done) {
  using Out = Result<Origin, Error>;
  if (redirects_done >= max_redirects) {
    return Out::failure(Error{ErrorKind::redirect, request.url, {"too many redirects"}});
  }
  if (!resolved) return Out::failure(resolved.error());
  const std::string& location = resolved.value();
  auto to = parse_origin(location);
  if (!to) return Out::failure(Error{ErrorKind::redirect, location, {to.error()}});
  if ((status == 301 || status == 302 || status == 303) && request.method != "GET" &&
      request.method != "HEAD") {
    request.method = "GET";
    request.body.reset();
    request.file.reset();
    std::erase_if(request.headers, [](const Header& h) { return is_content_header(h.name); });
  }
  if (!(from == *to)) {
    std::erase_if(request.headers, [](const Header& h) {
      return equals_ignoring_ascii_case(h.name, "Authorization") ||
             equals_ignoring_ascii_case(h.name, "Cookie");
    });
  }
  request.url = location;
  return std::move(to).value();
}

}  // namespace zuno::http
