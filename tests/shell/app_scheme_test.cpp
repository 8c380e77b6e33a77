/*
 * Checks how a request to the app's own scheme is resolved: the path is turned into an asset name,
 * the name is looked up in a table, and the URI's host tells shell pages from the rest. The lookup
 * expects names without a leading slash, which is the form the first step yields.
 */
#include "shell/app_scheme.h"

#include <gtest/gtest.h>

#include <array>

namespace zuno::shell {
namespace {

TEST(AppScheme, RequestPathNamesTheAsset) {
  struct Case {
    std::string_view request;
    std::string_view asset;
  };
  // Leading slashes are dropped first, however many, and the default applies only if nothing is
  // left.
  const Case cases[] = {
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"///assets/app.js", "assets/app.js"},
      {"/", "index.html"},
      {"", "index.html"},
      {"//", "index.html"},
      {"assets/app.css", "assets/app.css"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asset_path(c.request, "index.html"), c.asset) << c.request;
  }
}

TEST(AppScheme, FindsOnlyTheAssetWithExactlyThatPath) {
  static constexpr unsigned char page[] = "<html>";
  static constexpr unsigned char script[] = "run()";
  const std::array<FrontendAsset, 2> assets{{
      {"index.html", "text/html", page},
      {"assets/app.js", "text/javascript", script},
  }};
  struct Case {
    std::string_view path;
    // Compared by address: the result must point into the caller's table, not to a copy.
    const FrontendAsset* found;
  };
  const Case cases[] = {
      {"index.html", &assets[0]},
      {"assets/app.js", &assets[1]},
      {"index", nullptr},
      {"index.html/", nullptr},
      {"INDEX.HTML", nullptr},
      {"app.js", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_asset(assets, c.path), c.found) << c.path;
  }
  EXPECT_EQ(find_asset({}, "index.html"), nullptr);
}

TEST(AppScheme, OnlyTheShellHostNamesTheShellsOwnPages) {
  struct Case {
    std::string_view uri;
    bool shell;
  };
  // The host ignores letter case but must match whole, and the scheme must match too.
  const Case cases[] = {
      {"zuno://shell/view-stopped", true},
      {"zuno://SHELL/other", true},
      {"zuno://localhost/view-stopped", false},
      {"zuno://localhost/shell/view-stopped", false},
      {"http://shell/view-stopped", false},
      {"zuno://shell.example/view-stopped", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_shell_page(c.uri), c.shell) << c.uri;
}

}  // namespace
}  // namespace zuno::shell
