#include <gtest/gtest.h>

#include "base/settings.h"
#include "proxy/relay.h"

namespace zuno {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(UpstreamRequest, AGetWithTheServiceHeadersTheStoredTokenAndTheElementsRange) {
  const std::pair<std::string, std::string> origin{"Origin", service_origin()};
  const std::pair<std::string, std::string> referer{"Referer", service_referer()};
  struct Case {
    std::optional<std::string> range;
    std::string token;
    Headers expected;
  } cases[] = {
      {std::nullopt, "", {origin, referer}},
      {std::nullopt, "tok", {origin, referer, {"Authorization", "Bearer tok"}}},
      {"bytes=0-",
       "tok",
       {origin, referer, {"Authorization", "Bearer tok"}, {"Range", "bytes=0-"}}},
      // An empty Range line is passed on as the element sent it.
      {"", "", {origin, referer, {"Range", ""}}},
  };
  for (const Case& c : cases) {
    ProxyRequest request{"https://media.test/v.mp4?x=1", c.range, "zuno://localhost"};
    http::Request upstream = upstream_request(request, c.token);
    Headers headers;
    for (const http::Header& header : upstream.headers)
      headers.emplace_back(header.name, header.value);
    EXPECT_EQ(headers, c.expected) << c.token << " " << c.range.value_or("(none)");
    EXPECT_EQ(upstream.method, "GET");
    EXPECT_EQ(upstream.url, "https://media.test/v.mp4?x=1");
    // The element's own time: a stream may play for hours.
    EXPECT_FALSE(upstream.total_timeout.has_value());
    EXPECT_FALSE(upstream.body || upstream.file);
  }
}

// The rest of a stalled body: the element's request with the remaining range in place of its
// own, guarded by the first answer's validator.
TEST(UpstreamRequest, AContinuationAsksForTheRestOfTheSameFile) {
  const ResumableBody body{.next = 1000, .last = 4999, .validator = "\"v1\""};
  for (std::optional<std::string> range :
       {std::optional<std::string>(), std::optional<std::string>("bytes=0-")}) {
    ProxyRequest request{"https://media.test/v.mp4", range, std::nullopt};
    http::Request rest = continuation_request(request, "tok", body);
    Headers headers;
    for (const http::Header& header : rest.headers) headers.emplace_back(header.name, header.value);
    const Headers expected = {{"Origin", service_origin()},
                              {"Referer", service_referer()},
                              {"Authorization", "Bearer tok"},
                              {"Range", "bytes=1000-4999"},
                              {"If-Range", "\"v1\""}};
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(rest.url, "https://media.test/v.mp4");
  }
}

}  // namespace
}  // namespace zuno
