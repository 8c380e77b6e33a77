/*
 * Checks what generate_context compiles in: the table of plug-in commands, the page's origin, the
 * application's identity and main window, and the updater entry; the default icon is checked
 * beside it. The tests share no state, as each builds the context or icon it reads. Sizes and
 * counts are pinned exactly, so a new grant or bundled icon also means a new number here.
 * Expectations that depend on the build settings are put together from ZUNO_DEV_SERVER_HOST and
 * ZUNO_SERVICE_ORIGIN.
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/build_settings.h"
#include "base/json_scan.h"

namespace zuno {
namespace {

// Text that does not decode gives an empty string, so a bad key fails the caller's comparison
// instead of dereferencing an empty result.
std::string base64_decode(std::string_view text) {
  auto bytes = json::decode_base64(text);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

TEST(ContextTest, PermissionTableHoldsExactlyTheGrantedCommands) {
  AppContext context = generate_context(FrontendMode::dev_server);
  const auto& table = context.permissions.allowed_commands;
  EXPECT_EQ(table.size(), 99u);
  // Sorted with every command named once: the host looks entries up by binary search.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  // Equal neighbours are the only duplicates this finds, which is enough because the order was
  // checked just before.
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());

  // Every entry is "plugin:NAME|COMMAND", the form the page's calls arrive in, and the plug-ins
  // are the core ones and the opener.
  const std::regex entry_form("plugin:([a-z]+)\\|[a-z_0-9]+");
  // Collecting the names in a set makes the comparison below work both ways: a plug-in that lost
  // its last grant fails it just as a new one does.
  std::set<std::string> plugins;
  for (const std::string& entry : table) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(entry, match, entry_form)) << entry;
    plugins.insert(match[1]);
  }
  EXPECT_EQ(plugins, (std::set<std::string>{"app", "event", "image", "menu", "opener", "path",
                                            "resources", "tray", "webview", "window"}));

  // The window grant is queries plus the maximize toggle: no setter.
  for (const std::string& entry : table) {
    // rfind with position 0 matches at the start only. The bar in "|set_" ties the search to the
    // beginning of the command, so a name with "set_" further in would still pass.
    if (entry.rfind("plugin:window|", 0) == 0) {
      EXPECT_EQ(entry.find("|set_"), std::string::npos) << entry;
    }
  }
  for (const char* own : {"zuno_fetch", "set_auth_token", "zuno_upload_file", "open_video_window",
                          "get_media_proxy_port"}) {
    // Searches for a substring, so one of these commands would be found behind a plug-in prefix
    // too.
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [&](const std::string& e) { return e.find(own) != std::string::npos; }),
              0)
        << own;
  }
  EXPECT_EQ(context.permissions.window_pattern, "main");
  EXPECT_EQ(context.permissions.opener_url_patterns,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(ContextTest, PageOriginFollowsTheFrontendSource) {
  AppContext dev = generate_context(FrontendMode::dev_server);
  EXPECT_EQ(dev.source.dev_url, std::string("http://") + ZUNO_DEV_SERVER_HOST + ":1420/");
  // The origin is the URL above without its final slash. Origins are compared as whole strings, so
  // the slash would matter.
  EXPECT_EQ(dev.permissions.page_origin, std::string("http://") + ZUNO_DEV_SERVER_HOST + ":1420");
  EXPECT_EQ(dev.source.frontend_dir, "../dist");
  EXPECT_EQ(dev.source.entry_page, "index.html");
  AppContext packaged = generate_context(FrontendMode::packaged);
  EXPECT_EQ(packaged.permissions.page_origin, "zuno://localhost");
}

TEST(ContextTest, IdentityAndMainWindow) {
  AppContext context = generate_context(FrontendMode::dev_server);
  EXPECT_EQ(context.product_name, "Zuno Messenger");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.package.version.minor, 1u);
  // The identifier is the service host's labels reversed, then "messenger".
  std::string host = std::string(ZUNO_SERVICE_ORIGIN).substr(8);
  host = host.substr(0, host.find(':'));
  std::vector<std::string> labels;
  // For "zuno.app" the first round takes "zuno" and moves start to 5; the second finds no dot,
  // takes "app" to the end and leaves.
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Each label brings its own dot, so "app.zuno." is ready for "messenger" to follow.
  std::string reversed;
  for (auto label = labels.rbegin(); label != labels.rend(); ++label) reversed += *label + ".";
  EXPECT_EQ(context.identifier, reversed + "messenger");
  // A literal for the usual origin, so that a mistake in the derivation above cannot hide behind
  // the same mistake in the code under test.
  if (std::string(ZUNO_SERVICE_ORIGIN) == "https://zuno.app") {
    EXPECT_EQ(context.identifier, "app.zuno.messenger");
  }

  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Zuno Messenger");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 780);
  EXPECT_EQ(main.min_width, 820);
  EXPECT_EQ(main.min_height, 560);
  EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
  EXPECT_TRUE(main.create && main.resizable && main.maximizable && main.minimizable &&
              main.closable && main.drag_drop_enabled);
  EXPECT_FALSE(main.center || main.fullscreen);
  EXPECT_FALSE(context.security.csp || context.security.inject_plugin_api);
  EXPECT_EQ(context.bundle_icons.size(), 5u);
}

TEST(ContextTest, DefaultWindowIconIsOpaqueAndLight) {
  RgbaIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The channels of a pixel are required to be equal, so summing the first is enough. The sum is
  // divided by the 32 * 32 = 1024 pixels.
  long brightness = 0;
  std::set<int> greys;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    EXPECT_TRUE(icon.rgba[i] == icon.rgba[i + 1] && icon.rgba[i] == icon.rgba[i + 2]);
    brightness += icon.rgba[i];
    greys.insert(icon.rgba[i]);
  }
  EXPECT_GT(brightness / 1024, 200) << "mostly white";
  EXPECT_GE(greys.size(), 2u) << "with some grey";
}

TEST(ContextTest, UpdaterEntryCarriesEndpointAndMinisignKey) {
  AppContext context = generate_context(FrontendMode::dev_server);
  ASSERT_EQ(context.plugins.size(), 1u);
  const Json& updater = context.plugins.at("updater");
  EXPECT_EQ(updater.at("endpoints"),
            Json::array({std::string(ZUNO_SERVICE_ORIGIN) + "/releases/messenger-latest.json"}));
  std::string key = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(key.size(), 152u);
  std::string file = base64_decode(key);
  // The key is base64 twice over: the outer layer holds a whole minisign key file, a comment line
  // and then a line that is base64 itself.
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u) << file;
  // Without a line break find gives npos, adding 1 wraps to 0, and the "RW" check then sees the
  // comment's text and fails.
  std::string key_line = file.substr(file.find('\n') + 1);
  EXPECT_EQ(key_line.substr(0, 2), "RW");  // base64 of the "Ed" algorithm tag
  // The 42 bytes are a two-byte algorithm tag, an eight-byte key number and the 32-byte Ed25519
  // key. Cutting at the line break keeps it out of the decoder.
  EXPECT_EQ(base64_decode(key_line.substr(0, key_line.find('\n'))).size(), 42u);
}

}  // namespace
}  // namespace zuno
