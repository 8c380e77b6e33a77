/*
 * Tables of cases check which redirects are followed, how a request changes on the way to the next
 * hop, how a Location header is resolved, and which error kind a curl code becomes. In the hop
 * tests, resolve_location turns the headers into a URL or an error, and that result goes to
 * next_hop unopened, so one call covers good and bad locations. next_hop edits the request in
 * place and returns the new URL, which is why each case builds its own request. The error kind
 * table stands apart and needs only a code and a progress record.
 */
#include "http/redirect_policy.h"

#include <gtest/gtest.h>

#include "http/curl_error.h"

namespace zuno::http {
namespace {

// Names come back in request order with their case kept, so comparing them catches a dropped,
// added or reordered header; values are not compared.
std::vector<std::string> names(const Request& request) {
  std::vector<std::string> out;
  for (const Header& header : request.headers) out.push_back(header.name);
  return out;
}

TEST(RedirectPolicy, FollowsTheFiveRedirectStatusesWithALocationOnly) {
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    EXPECT_TRUE(is_followed_redirect(status, true)) << status;
    EXPECT_FALSE(is_followed_redirect(status, false)) << status;
  }
  // These statuses are refused even with a Location present, so being in the 3xx range is not
  // enough.
  for (long status : {200L, 204L, 300L, 304L, 305L, 306L, 309L, 399L, 404L}) {
    EXPECT_FALSE(is_followed_redirect(status, true)) << status;
  }
}

TEST(RedirectPolicy, NextHopRewritesMethodBodyAndHeaders) {
  const Url here = parse_url("https://a.test/start").value();
  struct Case {
    const char* name;
    std::string method;
    long status;
    std::string location;
    std::string method_after;
    bool body_kept;
    std::vector<std::string> headers_after;
  };
  // The lower-case content-length matters: it has to go along with Content-Type when the body is
  // dropped, so header names must match without regard to case.
  const std::vector<std::string> all = {"Content-Type", "Authorization", "Cookie", "X-Other",
                                        "content-length"};
  const std::vector<std::string> no_content = {"Authorization", "Cookie", "X-Other"};
  const std::vector<std::string> no_credentials = {"Content-Type", "X-Other", "content-length"};
  // Two independent rules meet here. A 301, 302 or 303 turns the POST, PUT and DELETE rows into
  // GET without body or content headers, while GET and HEAD stay whole. A change of scheme, host
  // or port drops Authorization and Cookie; port 443 written out is still the same https origin.
  // In the last row both apply, and of five headers only X-Other is left.
  const Case cases[] = {
      {"POST 301 same origin becomes GET", "POST", 301, "https://a.test/x", "GET", false,
       no_content},
      {"PUT 302 to the default port written out becomes GET", "PUT", 302, "https://a.test:443/x",
       "GET", false, no_content},
      {"DELETE 303 becomes GET", "DELETE", 303, "https://a.test/x", "GET", false, no_content},
      {"POST 307 keeps everything", "POST", 307, "https://a.test/x", "POST", true, all},
      {"PATCH 308 keeps everything", "PATCH", 308, "https://a.test/y", "PATCH", true, all},
      {"GET 303 stays GET with its headers", "GET", 303, "https://a.test/x", "GET", true, all},
      {"HEAD 301 stays HEAD", "HEAD", 301, "https://a.test/x", "HEAD", true, all},
      {"other host drops credentials", "POST", 307, "https://b.test/x", "POST", true,
       no_credentials},
      {"other scheme drops credentials", "GET", 302, "http://a.test/x", "GET", true,
       no_credentials},
      {"other port drops credentials", "GET", 302, "https://a.test:8443/x", "GET", true,
       no_credentials},
      {"both rules at once", "POST", 302, "https://b.test/x", "GET", false, {"X-Other"}},
  };
  for (const Case& c : cases) {
    Request request{.method = c.method, .url = "https://a.test/start"};
    request.headers = {{"Content-Type", "a/b"},
                       {"Authorization", "Bearer t"},
                       {"Cookie", "c=1"},
                       {"X-Other", "o"},
                       {"content-length", "2"}};
    request.body = "{}";
    auto location = resolve_location(here, {{"Location", c.location}});
    // Three redirects already followed is well under the limit, so the count plays no part in
    // these cases.
    auto to = next_hop(request, here, c.status, location, 3);
    ASSERT_TRUE(to) << c.name << ": " << to.error().detailed();
    EXPECT_EQ(request.url, to->request_target()) << c.name;
    EXPECT_EQ(request.method, c.method_after) << c.name;
    EXPECT_EQ(request.body.has_value(), c.body_kept) << c.name;
    EXPECT_EQ(names(request), c.headers_after) << c.name;
    // The expected location is parsed too, so both sides are in the same normal form, as with the
    // written-out port 443.
    EXPECT_EQ(to->href(), parse_url(c.location)->href()) << c.name;
  }
}

TEST(RedirectPolicy, NextHopFailsOnTheEleventhAndOnBadLocations) {
  struct Case {
    const char* name;
    std::string location;
    // The number of redirects already followed: 10 makes this hop the eleventh.
    int done;
    // A location that parses but is refused, like the ftp one, is named itself; when it does not
    // parse, or the limit is reached, the error names the URL that redirected.
    std::string url;    // of the error
    std::string cause;  // its first cause starts with this
  };
  const Case cases[] = {
      {"eleventh redirect", "https://a.test/next", 10, "https://a.test/start",
       "too many redirects"},
      {"unclosed IPv6 host", "https://[::1/x", 0, "https://a.test/start",
       "the redirect's location is not a valid URL"},
      {"another scheme", "ftp://a.test/f", 0, "ftp://a.test/f", "URL scheme is not allowed"},
      {"no host", "https://", 0, "https://a.test/start",
       "the redirect's location is not a valid URL"},
  };
  for (const Case& c : cases) {
    Request request{.method = "POST", .url = "https://a.test/start"};
    request.body = "b";
    const Url start = parse_url(request.url).value();
    auto location = resolve_location(start, {{"Location", c.location}});
    auto to = next_hop(request, start, 301, location, c.done);
    ASSERT_FALSE(to) << c.name;
    EXPECT_EQ(to.error().kind, ErrorKind::redirect) << c.name;
    EXPECT_EQ(to.error().url, c.url) << c.name;
    ASSERT_FALSE(to.error().causes.empty()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(to.error().causes.front().rfind(c.cause, 0), 0u)
        << c.name << ": " << to.error().causes.front();
    // A 301 that succeeded would have made this POST a GET without a body, so a failed hop must
    // not leave the request half rewritten.
    EXPECT_EQ(request.method, "POST") << c.name << ": the request is left as it was";
    EXPECT_TRUE(request.body) << c.name;
  }
  // The other side of the limit: with nine followed, the tenth still goes through.
  Request tenth{.url = "https://a.test/start"};
  const Url start = parse_url(tenth.url).value();
  auto tenth_hop = next_hop(tenth, start, 302, resolve_location(start, {{"Location", "/10"}}), 9);
  ASSERT_TRUE(tenth_hop);
  EXPECT_EQ(tenth.url, "https://a.test/10");
}

TEST(RedirectPolicy, LocationsResolveAgainstTheAddressThatAnswered) {
  struct Case {
    std::vector<Header> headers;
    std::string resolved;
  };
  // With the base /dir/page, "c" replaces the last segment and gives /dir/c, and "//b.test/p"
  // borrows only the scheme. The request target leaves out the fragment, and the first of two
  // Location headers wins.
  const Case cases[] = {
      {{{"location", "/b?x=1"}}, "https://a.test/b?x=1"},
      {{{"Location", "c"}}, "https://a.test/dir/c"},
      {{{"Location", "//b.test/p"}}, "https://b.test/p"},
      {{{"Location", "http://b.test:8080/p#frag"}}, "http://b.test:8080/p"},
      {{{"X-Other", "1"}, {"Location", "/first"}, {"Location", "/second"}}, "https://a.test/first"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_location(parse_url("https://a.test/dir/page").value(), c.headers);
    ASSERT_TRUE(resolved) << c.resolved << ": " << resolved.error().detailed();
    EXPECT_EQ(resolved->request_target(), c.resolved);
  }
}

TEST(CurlErrorKind, DependsOnTheCodeAndHowFarTheTransferGot) {
  struct Case {
    CURLcode code;
    TransferProgress progress;
    ErrorKind kind;
  };
  const TransferProgress fresh{};
  const TransferProgress connected{.connection_ready = true};
  const TransferProgress body{.head_arrived = true, .connection_ready = true};
  const TransferProgress limit_over{.request_limit_over = true};
  // The same code changes kind with progress. A timeout counts as connect until the connection is
  // ready, unless the request's own limit ran out; a TLS failure after the head arrived is a body
  // error.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, fresh, ErrorKind::connect},
      {CURLE_COULDNT_RESOLVE_PROXY, fresh, ErrorKind::connect},
      {CURLE_COULDNT_CONNECT, fresh, ErrorKind::connect},
      {CURLE_OPERATION_TIMEDOUT, fresh, ErrorKind::connect},
      {CURLE_OPERATION_TIMEDOUT, limit_over, ErrorKind::timeout},
      {CURLE_OPERATION_TIMEDOUT, connected, ErrorKind::timeout},
      {CURLE_OPERATION_TIMEDOUT, body, ErrorKind::timeout},
      {CURLE_SSL_CONNECT_ERROR, fresh, ErrorKind::tls},
      {CURLE_PEER_FAILED_VERIFICATION, connected, ErrorKind::tls},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, fresh, ErrorKind::tls},
      {CURLE_SSL_CONNECT_ERROR, body, ErrorKind::body},
      {CURLE_URL_MALFORMAT, fresh, ErrorKind::builder},
      {CURLE_UNSUPPORTED_PROTOCOL, fresh, ErrorKind::builder},
      {CURLE_UNSUPPORTED_PROTOCOL, body, ErrorKind::body},
      {CURLE_TOO_MANY_REDIRECTS, fresh, ErrorKind::redirect},
      {CURLE_RECV_ERROR, connected, ErrorKind::request},
      {CURLE_GOT_NOTHING, connected, ErrorKind::request},
      {CURLE_RECV_ERROR, body, ErrorKind::body},
      {CURLE_PARTIAL_FILE, body, ErrorKind::body},
      {CURLE_WRITE_ERROR, body, ErrorKind::body},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_kind(c.code, c.progress), c.kind)
        << curl_easy_strerror(c.code) << " head=" << c.progress.head_arrived
        << " ready=" << c.progress.connection_ready << " limit=" << c.progress.request_limit_over;
  }
}

}  // namespace
}  // namespace zuno::http
