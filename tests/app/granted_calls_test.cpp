// The window host's checks (shell/permissions) applied to the compiled-in permission set.
#include <gtest/gtest.h>

#include "app/context.h"
#include "shell/permissions.h"

namespace zuno {
namespace {

// Most refused rows differ from an allowed call in one respect, so the expected text shows which
// check refused it. The table, the window label, the origin and, for the opener, the URL must each
// pass; the granted open_url is still refused from window "viewer".
TEST(PermissionsTest, CallsAreCheckedAgainstTableWindowOriginAndScope) {
  // The development build's permissions are used, so `own` is the development server's origin and
  // not the packaged scheme.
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
  // The URL matters to the opener rows only: the window commands pass with an empty one, while
  // open_url with an empty one is refused because no pattern matches it.
  for (const Case& c : cases) {
    auto result = check_plugin_call(permissions, c.name, {c.label, c.origin}, c.url);
    if (!c.refusal) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a result that is ok.
      EXPECT_TRUE(result.ok()) << c.name << " " << c.url << ": " << result.error();
    } else {
      // This has to be an ASSERT: the lines below read the error, which exists only in a refused
      // result.
      ASSERT_FALSE(result.ok()) << c.name << " " << c.label << " " << c.origin << " " << c.url;
      EXPECT_NE(result.error().find(c.refusal), std::string::npos) << result.error();
      // The message must begin with the command's full name, so that a refusal in the log can be
      // traced to its call.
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
      // The first three names are not in the permission table and the last one is. The same
      // outcome for all four shows that this check goes by origin alone and does not stand in for
      // the table lookup.
      for (const char* name :
           {"set_auth_token", "zuno_fetch", "get_media_proxy_port", "plugin:window|title"}) {
        auto result = check_page_origin(permissions, name, c.origin);
        EXPECT_EQ(result.ok(), c.allowed) << own << " " << name << " from " << c.origin;
        // A wrongly accepted origin has already been reported by the line above; testing ok()
        // again keeps error() from being read on a success.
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
