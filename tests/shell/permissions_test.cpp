/*
 * Checks the two decisions behind plugin permissions: splitting a command name into plugin and
 * command, and matching a URL against a list of glob patterns.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

TEST(PermissionsTest, PluginCommandNames) {
  // A null plugin marks a name that must not parse. Both sides of the bar have to be non-empty,
  // and the prefix is matched with its case.
  struct Case {
    const char* name;
    const char* plugin;
    const char* command;
  } cases[] = {
      {"plugin:window|title", "window", "title"}, {"plugin:opener|open_url", "opener", "open_url"},
      {"plugin:window|", nullptr, nullptr},       {"plugin:|title", nullptr, nullptr},
      {"plugin:window", nullptr, nullptr},        {"Plugin:window|title", nullptr, nullptr},
      {"zuno_fetch", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_plugin_command(c.name);
    if (!c.plugin) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->plugin, c.plugin);
    EXPECT_EQ(parsed->command, c.command);
  }
}

TEST(PermissionsTest, GlobAndUrlScope) {
  // A URL needs to match just one pattern. An upper-case scheme still matches, although glob_match
  // itself tells cases apart, and "https:example.org" fails for want of the slashes.
  const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* url;
    bool in_scope;
  } cases[] = {
      {"https://example.org/a?b#c", true},
      {"http://localhost:1420/", true},
      {"HTTPS://example.org/", true},
      {"mailto:team@example.org", true},
      {"tel:+15550100", true},
      {"file:///etc/passwd", false},
      {"zuno-demo://x", false},
      {"/etc/hostname", false},
      {"javascript:alert(1)", false},
      {"https:example.org", false},
      {"ftp://example.org/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_in_scope(scope, c.url), c.in_scope) << c.url;

  // A pattern must cover the whole text, so "main" does not match "main2"; a star may also stand
  // for nothing.
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "Main"));
  EXPECT_TRUE(glob_match("a*b*c", "a-b-b-c"));
  EXPECT_FALSE(glob_match("a*b*c", "a-b-b-"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace zuno
