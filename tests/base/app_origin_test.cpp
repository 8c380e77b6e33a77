#include "base/app_origin.h"

#include <gtest/gtest.h>

#include "base/build_settings.h"

namespace zuno {
namespace {

TEST(AppPageOrigins, OnlyTheDevelopmentServerAndThePackagedSchemeAreTheApps) {
  const std::string dev = "http://" ZUNO_DEV_SERVER_HOST ":1420";
  EXPECT_EQ(dev_server_origin(), dev);
  EXPECT_EQ(packaged_page_origin(), "zuno://localhost");
  EXPECT_EQ(app_page_origins(), (std::vector<std::string>{dev, "zuno://localhost"}));
  struct Case {
    std::string origin;
    bool own;
  } cases[] = {
      {dev, true},
      {"zuno://localhost", true},
      // Origins are compared as the browser serialises them: nothing else passes.
      {"http://" ZUNO_DEV_SERVER_HOST ":1420/", false},
      {"http://" ZUNO_DEV_SERVER_HOST ":1421", false},
      {"https://" ZUNO_DEV_SERVER_HOST ":1420", false},
      {"zuno://localhost:80", false},
      {"ZUNO://localhost", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_page_origin(c.origin), c.own) << c.origin;
}

// A port is dropped only when it is its scheme's default: 80 goes from http and 443 from https,
// while 8443 stays. User name and password never reach the origin, and a URL without a host gives
// an empty string, which is no app origin.
TEST(UrlOrigin, SchemeAndHostFoldedDefaultPortDropped) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://localhost:1420/index.html?x#y", "http://localhost:1420"},
      {"HTTP://LocalHost:80/a", "http://localhost"},
      {"https://zuno.app:443", "https://zuno.app"},
      {"https://user:pw@zuno.app:8443/p", "https://zuno.app:8443"},
      {"zuno://localhost/index.html", "zuno://localhost"},
      {"http://[::1]:1420/", "http://[::1]:1420"},
      {"about:blank", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace zuno
