// End-to-end through the zuno-bridge program over pipes.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace zuno {
namespace {

using nlohmann::json;
using testing::ChildProcess;

TEST(ConsoleHost, AnswersEachCallOnceWithItsOwnIdAndExitsAtEndOfInput) {
  ChildProcess bridge({ZUNO_BRIDGE_PATH});
  std::map<std::string, std::string> expected;  // id text -> reply line without the id
  std::string input;
  // Asynchronous calls interleaved with synchronous ones: each reply must find its own call.
  for (int i = 0; i < 40; ++i) {
    std::string id = "\"call-" + std::to_string(i) + "\"";
    if (i % 4 == 0) {
      input += R"({"id":)" + id + R"(,"cmd":"open_video_window","args":{"url":"u","title":"t"}})";
      expected[id] = R"("err":"mobile_use_iframe")";
    } else if (i % 4 == 1) {
      input += R"({"id":)" + id + R"(,"cmd":"open_video_window","args":{"url":"u"}})";
      expected[id] =
          R"("err":"invalid args `title` for command `open_video_window`: command open_video_window missing required key title")";
    } else if (i % 4 == 2) {
      input += R"({"id":)" + id + R"(,"cmd":"set_auth_token","args":{"token":" t"}})";
      expected[id] = R"("ok":null)";
    } else {
      input += R"({"id":)" + id + R"(,"cmd":"Set_auth_token"})";
      expected[id] = R"("err":"Command Set_auth_token not found")";
    }
    input += "\n";
  }
  input += "this is not json\n";
  input += R"({"id":[1,{"a":2}],"cmd":"set_auth_token","bytes":"AAE="})" "\n";
  ASSERT_TRUE(bridge.write(input));
  bridge.close_stdin();

  std::map<std::string, std::string> seen;
  std::vector<std::string> unmatched;
  while (auto line = bridge.read_line()) {
    auto reply = json::parse(*line);
    ASSERT_EQ(reply.size(), 2u) << *line;
    std::string id = reply["id"].dump();
    std::string prefix = "{\"id\":" + id + ",";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    std::string rest = line->substr(prefix.size(), line->size() - prefix.size() - 1);
    if (expected.count(id)) {
      EXPECT_FALSE(seen.count(id)) << "second reply for " << id;
      seen[id] = rest;
    } else {
      unmatched.push_back(*line);
    }
  }
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(unmatched.size(), 2u);
  EXPECT_EQ(unmatched[0].rfind(R"({"id":null,"err":"invalid JSON)", 0), 0u) << unmatched[0];
  EXPECT_EQ(unmatched[1],
            R"({"id":[1,{"a":2}],"err":"invalid args `token` for command `set_auth_token`: command set_auth_token expected a value for key token but the IPC call used a bytes payload"})");
}

TEST(ConsoleHost, HelpExplainsTheProtocol) {
  ChildProcess bridge({ZUNO_BRIDGE_PATH, "--help"});
  std::string text;
  while (auto line = bridge.read_line()) text += *line + "\n";
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_NE(text.find(R"({"id": ID, "cmd": NAME, "args": VALUE})"), std::string::npos);
  EXPECT_NE(text.find("--service-origin"), std::string::npos);
  EXPECT_NE(text.find("--ca-file"), std::string::npos);
}

}  // namespace
}  // namespace zuno
