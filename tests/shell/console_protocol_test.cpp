#include "shell/console_protocol.h"

#include <gtest/gtest.h>

namespace zuno::console {
namespace {

TEST(ParseRequestLine, ReadsIdCommandAndPayload) {
  auto request = parse_request_line(R"({"id": {"n": [1, 2]}, "cmd": "zuno_fetch", "args": {"a": 1}})");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->id, R"({"n":[1,2]})");
  EXPECT_EQ(request->command, "zuno_fetch");
  EXPECT_EQ(std::get<JsonArgs>(request->payload).text(), R"({"a": 1})");

  auto no_args = parse_request_line(R"({"cmd":"get_media_proxy_port"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->id, "null");
  EXPECT_EQ(std::get<JsonArgs>(no_args->payload).text(), "{}");

  auto bytes = parse_request_line(R"({"id":3,"cmd":"set_auth_token","bytes":"AP9h"})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::get<RawBytes>(bytes->payload).data, (std::vector<std::uint8_t>{0, 255, 'a'}));
}

TEST(ParseRequestLine, RejectsLinesThatAreNotCalls) {
  const char* bad[] = {
      "not json", "[1,2]", R"({"id":1})", R"({"id":1,"cmd":5})",
      R"({"cmd":"x","args":{},"bytes":""})", R"({"cmd":"x","bytes":"***"})", R"({"cmd":"x"} extra)",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_request_line(line).ok()) << line;
}

TEST(DecodeBase64, StandardAlphabetWithOrWithoutPadding) {
  EXPECT_EQ(*decode_base64(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(*decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(*decode_base64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(*decode_base64("TQ"), (std::vector<std::uint8_t>{'M'}));
  EXPECT_FALSE(decode_base64("T").ok());
  EXPECT_FALSE(decode_base64("TW-u").ok());
}

TEST(ReplyLine, IsOneCompactLineKeepingKeyOrder) {
  Json payload = Json::object();
  payload["status"] = 200;
  payload["ok"] = true;
  payload["body"] = "a\nb \"c\"";
  EXPECT_EQ(reply_line("7", true, payload),
            "{\"id\":7,\"ok\":{\"status\":200,\"ok\":true,\"body\":\"a\\nb \\\"c\\\"\"}}\n");
  EXPECT_EQ(reply_line("null", false, "Command x not found"),
            "{\"id\":null,\"err\":\"Command x not found\"}\n");
}

}  // namespace
}  // namespace zuno::console
