/*
 * Checks two things derived from the configuration without opening a window: the address of the
 * front page, and the size limits a window gets when some of its bounds are left out.
 */
#include "shell/main_window.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace zuno::shell {
namespace {

TEST(MainWindow, FrontPageComesFromTheAppSchemeOnlyInAPackagedBuild) {
  AppContext context;
  context.source.dev_url = "http://localhost:1420";
  WindowConfig window;
  window.url = "index.html";

  context.source.mode = FrontendMode::packaged;
  EXPECT_EQ(front_page_uri(context, window), "zuno://localhost/index.html");
  context.source.mode = FrontendMode::dev_server;
  EXPECT_EQ(front_page_uri(context, window), "http://localhost:1420");
}

TEST(MainWindow, SizeLimitsCountOnlyWithTheirWidth) {
  struct Case {
    const char* name;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<std::pair<int, int>> min, max;
  };
  // A width without a height gets the loosest height, 0 for the minimum and G_MAXINT for the
  // maximum. A height without a width yields no limit at all, so 640 and 1600 vanish in the last
  // row.
  const Case cases[] = {
      {"none", {}, {}, {}, {}, {}, {}},
      {"both limits", 360, 640, 1200, 1600, {{360, 640}}, {{1200, 1600}}},
      {"widths only", 360, {}, 1200, {}, {{360, 0}}, {{1200, G_MAXINT}}},
      {"heights only", {}, 640, {}, 1600, {}, {}},
  };
  for (const Case& c : cases) {
    WindowConfig config;
    config.min_width = c.min_width;
    config.min_height = c.min_height;
    config.max_width = c.max_width;
    config.max_height = c.max_height;
    SizeLimits limits = size_limits(config);
    // Flattened to a pair so that a missing limit compares equal to an empty expectation.
    auto pair = [](const std::optional<SizeLimit>& limit) -> std::optional<std::pair<int, int>> {
      if (!limit) return std::nullopt;
      return std::pair{limit->width, limit->height};
    };
    EXPECT_EQ(pair(limits.min), c.min) << c.name;
    EXPECT_EQ(pair(limits.max), c.max) << c.name;
  }
}

}  // namespace
}  // namespace zuno::shell
