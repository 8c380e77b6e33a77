#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

TEST(PermissionsTest, PluginCommandNames) {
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

  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "Main"));
  EXPECT_TRUE(glob_match("a*b*c", "a-b-b-c"));
  EXPECT_FALSE(glob_match("a*b*c", "a-b-b-"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_TRUE(glob_match("*", ""));
}

TEST(PermissionsTest, CallsAreCheckedAgainstTableWindowOriginAndScope) {
  ResolvedPermissions permissions = generate_context(FrontendMode::dev_server).permissions;
  const std::string own = permissions.page_origin;
  struct Case {
    const char* name;
    const char* label;
    std::string origin;
    const char* url;
    const char* refusal;  // part of the error text, or nullptr when allowed
  } cases[] = {
      {"plugin:window|title", "main", own, "", nullptr},
      {"plugin:window|inner_size", "main", own, "", nullptr},
      {"plugin:window|internal_toggle_maximize", "main", own, "", nullptr},
      {"plugin:window|set_title", "main", own, "", "no permission grants it"},
      {"plugin:window|set_size", "main", own, "", "no permission grants it"},
      {"plugin:opener|open_path", "main", own, "/etc", "no permission grants it"},
      {"plugin:window|title", "other", own, "", "not allowed on window \"other\""},
      {"plugin:window|title", "main", "https://evil.example", "", "from origin"},
      {"plugin:window|title", "main", "", "", "from origin"},
      {"plugin:opener|open_url", "main", own, "https://example.org/", nullptr},
      {"plugin:opener|open_url", "main", own, "mailto:a@b.c", nullptr},
      {"plugin:opener|open_url", "main", own, "tel:123", nullptr},
      {"plugin:opener|open_url", "main", own, "file:///etc/passwd", "outside the opener's URL"},
      {"plugin:opener|open_url", "main", own, "custom://x", "outside the opener's URL"},
      {"plugin:opener|open_url", "main", own, "", "outside the opener's URL"},
      {"plugin:opener|open_url", "viewer", own, "https://example.org/", "not allowed on window"},
      // The table holds full names only: no prefix or case folding.
      {"plugin:window|titl", "main", own, "", "no permission grants it"},
      {"plugin:Window|title", "main", own, "", "no permission grants it"},
  };
  for (const Case& c : cases) {
    auto result = check_plugin_call(permissions, c.name, {c.label, c.origin}, c.url);
    if (!c.refusal) {
      EXPECT_TRUE(result.ok()) << c.name << " " << c.url << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.name << " " << c.label << " " << c.origin << " " << c.url;
      EXPECT_NE(result.error().find(c.refusal), std::string::npos) << result.error();
      EXPECT_EQ(result.error().rfind(c.name, 0), 0u) << result.error();
    }
  }
}

// The shell's own commands carry the user's token and cookie jar: the page must be the app's own,
// in either kind of build; any other origin, an opaque one included, is refused by name.
TEST(PermissionsTest, EveryCallMustComeFromTheAppsOwnOrigin) {
  for (FrontendMode mode : {FrontendMode::dev_server, FrontendMode::packaged}) {
    ResolvedPermissions permissions = generate_context(mode).permissions;
    const std::string own = permissions.page_origin;
    struct Case {
      std::string origin;
      bool allowed;
    } cases[] = {
        {own, true},
        {"http://127.0.0.1:1420", false},
        {"https://evil.example", false},
        {"null", false},
        {"", false},
        {own + "/", false},
        {mode == FrontendMode::packaged ? "http://localhost:1420" : "zuno://localhost", false},
    };
    for (const Case& c : cases) {
      for (const char* name :
           {"set_auth_token", "zuno_fetch", "get_media_proxy_port", "plugin:window|title"}) {
        auto result = check_page_origin(permissions, name, c.origin);
        EXPECT_EQ(result.ok(), c.allowed) << own << " " << name << " from " << c.origin;
        if (!c.allowed && !result.ok()) {
          EXPECT_EQ(result.error(),
                    std::string(name) + " not allowed from origin \"" + c.origin + "\"");
        }
      }
    }
  }
}

}  // namespace
}  // namespace zuno
