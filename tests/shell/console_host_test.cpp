// End-to-end through the zuno-bridge program over pipes.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/json_scan.h"
#include "support/child_process.h"

namespace zuno {
namespace {

using nlohmann::json;
using testing::ChildProcess;

// Mixes four kinds of call, ten of each, with two odd lines at the end. Replies may come in any
// order, so they are matched by id text; the process must still drain all of them after its input
// ends and then exit with 0.
TEST(ConsoleHost, AnswersEachCallOnceWithItsOwnIdAndExitsAtEndOfInput) {
  ChildProcess bridge({ZUNO_BRIDGE_PATH});
  std::map<std::string, std::string> expected;  // id text -> reply line without the id
  std::string input;
  // Asynchronous calls interleaved with synchronous ones: each reply must find its own call.
  for (int i = 0; i < 40; ++i) {
    // The quotes are part of the key, so that it equals what dump() gives for the reply's id.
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
  // A line that can't be parsed has no id to echo, so its reply carries null. The next line is
  // valid JSON with a structured id, but its bytes payload can't supply a named argument.
  input += "this is not json\n";
  input += R"({"id":[1,{"a":2}],"cmd":"set_auth_token","bytes":"AAE="})"
           "\n";
  ASSERT_TRUE(bridge.write(input));
  // End of input is what makes the host finish; without it the read loop below would wait forever
  // for the output to close.
  bridge.close_stdin();

  std::map<std::string, std::string> seen;
  std::vector<std::string> unmatched;
  while (auto line = bridge.read_line()) {
    auto reply = json::parse(*line);
    ASSERT_EQ(reply.size(), 2u) << *line;
    std::string id = reply["id"].dump();
    // The raw text is checked as well as the parsed value: id must come first, with no spaces.
    // What is left after cutting the prefix and the closing brace is compared with the expected ok
    // or err member.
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
  // Neither odd line has an id in the expected map, so both end up here, in the order they were
  // sent.
  ASSERT_EQ(unmatched.size(), 2u);
  EXPECT_EQ(unmatched[0].rfind(R"({"id":null,"err":"invalid JSON)", 0), 0u) << unmatched[0];
  EXPECT_EQ(
      unmatched[1],
      R"({"id":[1,{"a":2}],"err":"invalid args `token` for command `set_auth_token`: command set_auth_token expected a value for key token but the IPC call used a bytes payload"})");
}

// Sends `input`, closes standard input and collects every reply line; the host must then exit 0.
std::vector<std::string> replies_to(const std::string& input) {
  ChildProcess bridge({ZUNO_BRIDGE_PATH});
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and can't be used
  // in a function that returns one.
  EXPECT_TRUE(bridge.write(input));
  bridge.close_stdin();
  std::vector<std::string> lines;
  while (auto line = bridge.read_line()) lines.push_back(*line);
  EXPECT_EQ(bridge.wait(), 0);
  return lines;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  std::vector<std::string> lines;
  // Blank lines are kept as empty strings, so line numbers in two files stay paired; a final
  // newline adds no extra entry.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST(ConsoleHost, EchoesTheIdAsWrittenFromSynchronousAndAsynchronousCommands) {
  struct Case {
    std::string id;
    std::string echo;
  };
  const Case cases[] = {
      {"12345678901234567890123", "12345678901234567890123"},
      {"-1.0E+400", "-1.0E+400"},
      {"1e400", "1e400"},
      {R"("\ud800")", R"("\ud800")"},
      {R"("\udfff\u00e9")", R"("\udfff\u00e9")"},
      {R"( [ { "a" : [ 1e-999 , "\ud800" ] } , null ] )", R"([{"a":[1e-999,"\ud800"]},null])"},
  };
  std::string input;
  // Each id is used by two calls, one answered with ok and one with err, so replies are compared
  // as whole lines. A multiset ignores their order but still counts repeats.
  std::multiset<std::string> expected;
  for (const Case& c : cases) {
    input += R"({"id":)" + c.id +
             R"(,"cmd":"set_auth_token","args":{"token":"t"}})"
             "\n";
    expected.insert(R"({"id":)" + c.echo + R"(,"ok":null})");
    // Here the id comes after the command and its arguments, so the echo can't depend on key
    // order.
    input += R"({"cmd":"open_video_window","args":{"url":"u","title":"t"},"id":)" + c.id + "}\n";
    expected.insert(R"({"id":)" + c.echo + R"(,"err":"mobile_use_iframe"})");
  }
  auto lines = replies_to(input);
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);
}

// Each hostile line gets exactly its one reply (hostile_lines.expected, in any order; a trailing
// '*' stands for any rest of the line), and the calls around it, some still in flight on the
// runtime while the hostile line is read, are all answered.
TEST(ConsoleHost, SurvivesEveryLineOfAHostileCorpusWithEveryOtherReplyIntact) {
  const std::string data = ZUNO_SOURCE_DIR "/tests/shell/data/";
  auto corpus = file_lines(data + "hostile_lines.txt");
  auto expected_hostile = file_lines(data + "hostile_lines.expected");
  // The files are parallel: a line added to the corpus needs its pattern added to the other file.
  ASSERT_EQ(corpus.size(), expected_hostile.size());

  std::string input;
  std::multiset<std::string> expected_markers;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    std::string n = std::to_string(i);
    input += R"({"id":"before-)" + n +
             R"(","cmd":"open_video_window","args":{"url":"u","title":"t"}})"
             "\n";
    input += corpus[i] + "\n";
    input += R"({"id":"after-)" + n +
             R"(","cmd":"set_auth_token","args":{"token":"t"}})"
             "\n";
    expected_markers.insert(R"({"id":"before-)" + n + R"(","err":"mobile_use_iframe"})");
    expected_markers.insert(R"({"id":"after-)" + n + R"(","ok":null})");
  }

  std::multiset<std::string> markers;
  std::vector<std::string> unexpected;
  for (const std::string& line : replies_to(input)) {
    // The full name is needed because plain json means the nlohmann class in this file.
    EXPECT_TRUE(zuno::json::validate(line).ok()) << line;
    if (line.starts_with(R"({"id":"before-)") || line.starts_with(R"({"id":"after-)")) {
      markers.insert(line);
      continue;
    }
    auto matches = [&](const std::string& pattern) {
      if (pattern.ends_with('*')) return line.starts_with(pattern.substr(0, pattern.size() - 1));
      return line == pattern;
    };
    // A matched pattern is erased, so it answers for one reply only and a second identical reply
    // is reported as unexpected. The first match in file order wins, which matters where a pattern
    // ending in '*' overlaps another.
    auto found = std::find_if(expected_hostile.begin(), expected_hostile.end(), matches);
    if (found == expected_hostile.end()) {
      unexpected.push_back(line);
    } else {
      expected_hostile.erase(found);
    }
  }
  EXPECT_EQ(markers, expected_markers);
  // The message is built only when the check fails, so index 0 is not read from an empty vector.
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected, first: " << unexpected[0];
  EXPECT_TRUE(expected_hostile.empty())
      << expected_hostile.size() << " unanswered, first: " << expected_hostile[0];
}

// A peer that closes first never ends the process: here the reader of the replies. Writes to
// it fail from then on (the proxy's sockets likewise never raise SIGPIPE), and the host goes on
// until its input ends.
TEST(ConsoleHost, ARepliesReaderThatLeavesDoesNotEndTheProcess) {
  ChildProcess bridge({ZUNO_BRIDGE_PATH});
  ASSERT_TRUE(bridge.write(R"({"id":1,"cmd":"get_media_proxy_port","args":{}})"
                           "\n"));
  // Waiting for one reply proves that the host is running and its output works before the reading
  // end is closed.
  ASSERT_TRUE(bridge.read_line());
  bridge.close_stdout();
  for (int i = 2; i < 6; ++i) {
    ASSERT_TRUE(bridge.write(R"({"id":)" + std::to_string(i) +
                             R"(,"cmd":"open_video_window","args":{"url":"u","title":"t"}})"
                             "\n"));
  }
  // Leaves time for the asynchronous replies to hit the closed pipe while input is still open;
  // closing input at once could let the host exit before the case under test arises.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait(), 0) << "128 + 13 is SIGPIPE";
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
