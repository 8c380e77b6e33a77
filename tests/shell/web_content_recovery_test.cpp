/*
 * Checks three parts of recovering a web view whose content has ended: whether to reload or give
 * up, which address to load, and what the error page holds. The first two compare tables of inputs
 * with expected answers. No test waits or opens a view, since times are passed in and pages are
 * examined as text.
 */
#include "shell/web_content_recovery.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/app_origin.h"

namespace zuno::shell {
namespace {

using std::chrono::milliseconds;

TEST(ContentEndings, ReloadsUntilTheThirdEndingWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<int> at_ms;
    std::vector<bool> reloads;
  };
  // An ending counts for less than 60 seconds: after endings at 0 and 30'000 ms, a third at 59'999
  // gives up, while one at 60'000 reloads because the first has dropped out.
  const Case cases[] = {
      {"three in a row", {0, 5'000, 10'000}, {true, true, false}},
      {"the first has expired by the third", {0, 30'000, 60'000}, {true, true, true}},
      {"just inside the minute", {0, 30'000, 59'999}, {true, true, false}},
      {"spread out", {0, 40'000, 80'000, 120'000, 160'000}, {true, true, true, true, true}},
      // After the error page the user's reload starts a new count.
      {"counting starts afresh after giving up",
       {0, 1'000, 2'000, 3'000, 4'000, 5'000},
       {true, true, false, true, true, false}},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, or endings remembered from one row would count in the next.
    ContentEndings endings;
    const auto start = ContentEndings::Clock::time_point{} + std::chrono::hours(1);
    std::vector<bool> got;
    for (int at : c.at_ms) got.push_back(endings.reload_after_ending(start + milliseconds(at)));
    EXPECT_EQ(got, c.reloads) << c.name;
  }
}

TEST(ReloadAddress, TheAppsOwnPageElseTheFrontPage) {
  const std::string front = "zuno://localhost/index.html";
  const std::string dev = dev_server_origin();
  struct Case {
    std::string shown;
    std::string reloaded;
  };
  // The app's own addresses keep their path, query and fragment; the stopped page's own address
  // leads to the front page.
  const Case cases[] = {
      {dev + "/chat/42?draft=1#end", dev + "/chat/42?draft=1#end"},
      {"zuno://localhost/settings.html", "zuno://localhost/settings.html"},
      {"https://example.org/elsewhere", front},
      {"http://127.0.0.1:1420/", front},
      {std::string(view_stopped_uri), front},
      {"about:blank", front},
      {"", front},
  };
  for (const Case& c : cases) EXPECT_EQ(reload_address(c.shown, front), c.reloaded) << c.shown;
}

TEST(ViewStoppedPage, TheButtonLoadsTheFrontPageWhateverItsAddressHolds) {
  std::string plain = view_stopped_page("http://localhost:1420/");
  EXPECT_NE(plain.find("location.replace(\"http://localhost:1420/\")"), std::string::npos);
  EXPECT_NE(plain.find("<button id=\"reload\" autofocus>Reload</button>"), std::string::npos);

  // An address that tries to end the string or the script stays one string literal.
  std::string hostile =
      view_stopped_page("http://x/\"); alert(1); (\"</script><script>alert(2)</script>\u2028");
  // The first closing tag is the page's own, so a second could only come from the address.
  auto first = hostile.find("</script>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(hostile.find("</script>", first + 1), std::string::npos) << hostile;
  EXPECT_EQ(hostile.find("\"); alert(1)"), std::string::npos);
  EXPECT_EQ(hostile.find("\u2028"), std::string::npos);
  // The script reads these escapes back as the same characters, while the HTML parser sees no tag.
  EXPECT_NE(hostile.find("http://x/\\u0022); alert(1); (\\u0022\\u003c/script\\u003e"),
            std::string::npos);
}

}  // namespace
}  // namespace zuno::shell
