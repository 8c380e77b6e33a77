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
    // A stalled element must not let the service fill an unbounded receive buffer.
    ASSERT_TRUE(upstream.receive_buffer.has_value());
    EXPECT_GT(*upstream.receive_buffer, 0);
    EXPECT_LE(*upstream.receive_buffer, 1 << 20);
  }
}

}  // namespace
}  // namespace zuno
