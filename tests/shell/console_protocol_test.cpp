/*
 * Covers the text protocol of the console host without starting a process: a line is parsed into
 * id, command and payload, and a reply line is built from an id and a result. The id travels
 * between the two as JSON text, so the parser's output can go straight into the reply. The last
 * test reads a command-line option.
 */
#include "shell/console_protocol.h"

#include <gtest/gtest.h>

namespace zuno::console {
namespace {

TEST(ParseRequestLine, ReadsIdCommandAndPayload) {
  auto request =
      parse_request_line(R"({"id": {"n": [1, 2]}, "cmd": "zuno_fetch", "args": {"a": 1}})");
  ASSERT_TRUE(request.ok()) << request.error();
  // The id loses the whitespace between its tokens, whereas the arguments keep theirs, as the
  // space in the expected text shows.
  EXPECT_EQ(request->id, R"({"n":[1,2]})");
  EXPECT_EQ(request->command, "zuno_fetch");
  EXPECT_EQ(std::get<JsonArgs>(request->payload).text(), R"({"a": 1})");

  auto no_args = parse_request_line(R"({"cmd":"get_media_proxy_port"})");
  ASSERT_TRUE(no_args.ok());
  // A missing id becomes the JSON text null, and missing arguments become an empty object, not an
  // error.
  EXPECT_EQ(no_args->id, "null");
  EXPECT_EQ(std::get<JsonArgs>(no_args->payload).text(), "{}");

  auto bytes = parse_request_line(R"({"id":3,"cmd":"set_auth_token","bytes":"AP9h"})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::get<RawBytes>(bytes->payload).data, (std::vector<std::uint8_t>{0, 255, 'a'}));
}

// The id comes back as written, token for token: it is checked, never converted.
TEST(ParseRequestLine, KeepsTheIdsTokensExactly) {
  struct Case {
    const char* id;    // as the line gives it
    const char* echo;  // as the reply must carry it
  };
  // Converting would alter many of these: 1e400 overflows a double, long integers lose digits, a
  // lone surrogate has no UTF-8 form, and an object would drop one of its two n keys.
  const Case cases[] = {
      {"12345678901234567890123", "12345678901234567890123"},
      {"-98765432109876543210987654321.000", "-98765432109876543210987654321.000"},
      {"1e400", "1e400"},
      {"-1E-400", "-1E-400"},
      {"2.50e+3", "2.50e+3"},
      {"-0", "-0"},
      {R"("\ud800")", R"("\ud800")"},
      {R"("\udc00\ud800x")", R"("\udc00\ud800x")"},
      {R"("\u0041\/\u00e9 caf)"
       "\xC3\xA9\"",
       R"("\u0041\/\u00e9 caf)"
       "\xC3\xA9\""},
      {R"({ "n" : [ 1e400 , { "s" : "\ud800" } ] , "n" : null })",
       R"({"n":[1e400,{"s":"\ud800"}],"n":null})"},
      {"[ [ [ ] ] , \"a b\" ]", "[[[]],\"a b\"]"},
      {"true", "true"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    std::string line = std::string(R"({"cmd":"get_media_proxy_port", "id": )") + c.id + "}";
    auto request = parse_request_line(line);
    ASSERT_TRUE(request.ok()) << line << ": " << request.error();
    EXPECT_EQ(request->id, c.echo) << line;
    EXPECT_EQ(reply_line(request->id, true, 0), std::string(R"({"id":)") + c.echo +
                                                    R"(,"ok":0})"
                                                    "\n");
  }
}

TEST(ParseRequestLine, RejectsLinesThatAreNotCalls) {
  // A lone surrogate is refused in cmd and bytes though allowed in an id; the line with one in its
  // id fails for its trailing comma. Giving both args and bytes is refused too.
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"id":1})",
      R"({"id":1,"cmd":5})",
      R"({"cmd":"x","args":{},"bytes":""})",
      R"({"cmd":"x","bytes":"***"})",
      R"({"cmd":"x"} extra)",
      R"({"id":1,"cmd":"\ud800"})",
      R"({"cmd":"x","bytes":"\udc00"})",
      R"({"id":"\ud800","cmd":"x",})",
      "{\"id\":\"\xFF\",\"cmd\":\"x\"}",
      R"({"id":01,"cmd":"x"})",
      R"({"id":1e,"cmd":"x"})",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_request_line(line).ok()) << line;
}

TEST(ReplyLine, IsOneCompactLineKeepingKeyOrder) {
  Json payload = Json::object();
  // Sorted keys would give body, ok, status; the reply must keep the order of insertion.
  payload["status"] = 200;
  payload["ok"] = true;
  payload["body"] = "a\nb \"c\"";
  EXPECT_EQ(reply_line("7", true, payload),
            "{\"id\":7,\"ok\":{\"status\":200,\"ok\":true,\"body\":\"a\\nb \\\"c\\\"\"}}\n");
  EXPECT_EQ(reply_line("null", false, "Command x not found"),
            "{\"id\":null,\"err\":\"Command x not found\"}\n");
}

TEST(ProxyPeersRoot, NamesTheHostOrTheGivenProcess) {
  struct Case {
    std::string_view option;
    std::optional<pid_t> root;
  };
  // A bare tree yields the second argument, here 4242. After a colon only a positive decimal
  // number that fits pid_t counts, with no sign, space or trailing text.
  const Case cases[] = {
      {"--proxy-peers=tree", 4242},
      {"--proxy-peers=tree:1", 1},
      {"--proxy-peers=tree:123456", 123456},
      {"--proxy-peers=tree:", std::nullopt},
      {"--proxy-peers=tree:0", std::nullopt},
      {"--proxy-peers=tree:-5", std::nullopt},
      {"--proxy-peers=tree:12x", std::nullopt},
      {"--proxy-peers=tree: 12", std::nullopt},
      {"--proxy-peers=tree:99999999999", std::nullopt},
      {"--proxy-peers=trees", std::nullopt},
      {"--proxy-peers=all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_peers_root(c.option, 4242), c.root) << c.option;
}

}  // namespace
}  // namespace zuno::console
