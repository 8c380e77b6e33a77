/*
 * Drives dispatch_command with hand-built calls and checks which names it takes, how each call is
 * answered and the exact text of argument errors. A call comes from testing::json_call or
 * testing::bytes_call tied to a ReplyRecorder, and the test then asks the recorder through
 * replied() or wait(). dispatch_command's return value tells only whether the name was taken;
 * success or failure of the command travels in the reply. The token store and the port cell belong
 * to the whole process, so what one test writes there outlives it, and the port test must start
 * with nothing published.
 */
#include "commands/registry.h"

#include <gtest/gtest.h>

#include "bridge/token_store.h"
#include "proxy/media_proxy_port.h"
#include "support/recorded_reply.h"

namespace zuno {
namespace {

using testing::ReplyRecorder;

TEST(DispatchCommand, OnlyExactNamesAreHandled) {
  // Near misses of real names: white space at either end, changed case, a missing ending, an empty
  // name. Matching must neither trim nor fold case.
  const char* unknown[] = {"zuno_fetch ",
                           "Zuno_fetch",
                           " set_auth_token",
                           "SET_AUTH_TOKEN",
                           "get_media_proxy",
                           "open_video_window\n",
                           "",
                           "plugin:window|title"};
  for (const char* name : unknown) {
    ReplyRecorder recorder;
    EXPECT_FALSE(dispatch_command(testing::json_call(name, "{}", recorder))) << name;
    // The temporary call is already destroyed here, so this also covers a call dropped without an
    // answer.
    EXPECT_FALSE(recorder.replied()) << name;
    // The name goes into the text unchanged: "zuno_fetch " leaves two spaces before "not found".
    EXPECT_EQ(command_not_found(name), "Command " + std::string(name) + " not found");
  }
}

TEST(DispatchCommand, SynchronousCommandsReplyBeforeReturning) {
  ReplyRecorder token, port;
  EXPECT_TRUE(dispatch_command(testing::json_call("set_auth_token", R"({"token":"t"})", token)));
  // Asked without wait(), so an answer that arrived only after dispatch_command returned could
  // fail here.
  EXPECT_TRUE(token.replied());
  // A raw-bytes call succeeds here because this command needs no argument; the same payload is an
  // error for set_auth_token.
  EXPECT_TRUE(dispatch_command(testing::bytes_call("get_media_proxy_port", port)));
  EXPECT_TRUE(port.replied());
  EXPECT_TRUE(port.wait()->ok);
}

// Every argument error a command gives, with the exact text the page receives.
struct ArgumentCase {
  std::string command;
  std::optional<std::string> args;  // nullopt: a raw-bytes call
  std::string expected_error;
};

// Holds no state of its own; it only ties the cases below to the test body.
class ArgumentErrors : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentErrors, ReplyWithTheExactErrorText) {
  const ArgumentCase& c = GetParam();
  ReplyRecorder recorder;
  CommandCall call = c.args ? testing::json_call(c.command, *c.args, recorder)
                            : testing::bytes_call(c.command, recorder);
  // True even though the arguments are bad: the name was taken, and the error comes as a reply.
  // The call is moved from, so it can't be used again.
  ASSERT_TRUE(dispatch_command(std::move(call)));
  // Waits instead of asking replied(), so a command may answer after dispatch has returned. The
  // empty result must be ruled out before the reply is read.
  auto reply = recorder.wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  // The error is a bare JSON string, not an object with a message field.
  EXPECT_EQ(reply->value, Json(c.expected_error));
}

// Arguments are read in a fixed order and the first bad one is reported: {"title":7,"url":7} names
// url although title stands first in the text. Keys match by exact case, so "Token" counts as
// missing, and so does any key when the payload is an array. An unknown key is ignored, which lets
// the "extra" case get past the arguments to the command's own error. Indexes in byte errors count
// from 0, so 256 in [1,256] is at index 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, ArgumentErrors,
    ::testing::Values(
        ArgumentCase{"set_auth_token", "{}",
                     "invalid args `token` for command `set_auth_token`: command set_auth_token "
                     "missing required key token"},
        ArgumentCase{"set_auth_token", R"({"Token":"x"})",
                     "invalid args `token` for command `set_auth_token`: command set_auth_token "
                     "missing required key token"},
        ArgumentCase{"set_auth_token", R"(["x"])",
                     "invalid args `token` for command `set_auth_token`: command set_auth_token "
                     "missing required key token"},
        ArgumentCase{"set_auth_token", R"({"token":5})",
                     "invalid args `token` for command `set_auth_token`: invalid type: integer "
                     "`5`, expected a string"},
        ArgumentCase{"set_auth_token", R"({"token":null})",
                     "invalid args `token` for command `set_auth_token`: invalid type: null, "
                     "expected a string"},
        ArgumentCase{"set_auth_token", std::nullopt,
                     "invalid args `token` for command `set_auth_token`: command set_auth_token "
                     "expected a value for key token but the IPC call used a bytes payload"},
        ArgumentCase{"open_video_window", "{}",
                     "invalid args `url` for command `open_video_window`: command "
                     "open_video_window missing required key url"},
        ArgumentCase{"open_video_window", R"({"url":"https://x"})",
                     "invalid args `title` for command `open_video_window`: command "
                     "open_video_window missing required key title"},
        ArgumentCase{"open_video_window", R"({"title":7,"url":7})",
                     "invalid args `url` for command `open_video_window`: invalid type: integer "
                     "`7`, expected a string"},
        ArgumentCase{"open_video_window", R"({"url":"u","title":["t"]})",
                     "invalid args `title` for command `open_video_window`: invalid type: "
                     "sequence, expected a string"},
        ArgumentCase{"open_video_window", std::nullopt,
                     "invalid args `url` for command `open_video_window`: command "
                     "open_video_window expected a value for key url but the IPC call used a "
                     "bytes payload"},
        ArgumentCase{"open_video_window", R"({"url":"u","title":"t","extra":1})",
                     "mobile_use_iframe"},
        ArgumentCase{"zuno_fetch", "{}",
                     "invalid args `args` for command `zuno_fetch`: command zuno_fetch missing "
                     "required key args"},
        ArgumentCase{"zuno_fetch", R"({"args":{"url":"https://x"}})",
                     "invalid args `args` for command `zuno_fetch`: missing field `method`"},
        ArgumentCase{"zuno_fetch", std::nullopt,
                     "invalid args `args` for command `zuno_fetch`: command zuno_fetch expected "
                     "a value for key args but the IPC call used a bytes payload"},
        ArgumentCase{"zuno_upload_file", R"({"args":"x"})",
                     "invalid args `args` for command `zuno_upload_file`: invalid type: string "
                     "\"x\", expected struct UploadFileArgs"},
        ArgumentCase{"zuno_upload_file",
                     R"({"args":{"url":"u","filename":"f","mime_type":"m","bytes":[1,256]}})",
                     "invalid args `args` for command `zuno_upload_file`: invalid value: integer "
                     "`256`, expected u8 at index 1 in field `bytes`"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) {
      // Test names must be unique and hold only letters, digits and underscores. Commands repeat,
      // so the index is added: the first open_video_window case becomes open_video_window_6.
      return info.param.command + "_" + std::to_string(info.index);
    });

TEST(SetAuthToken, TrimsStoresAndClears) {
  struct Case {
    std::string args;
    std::string stored;
  };
  // Trimming covers Unicode white space such as U+3000 and U+00A0 but leaves inner spaces alone.
  // The blank token comes last, after "second", so that an empty store proves a clearing and not
  // just an untouched start.
  const Case cases[] = {
      {R"({"token":"  abc\n"})", "abc"},           {R"({"token":"\u3000a b\u00a0"})", "a b"},
      {R"({"token":"caf\u00e9"})", "caf\xC3\xA9"},  // stored as given; headers refuse it later
      {R"({"token":"second"})", "second"},         {R"({"token":"   "})", ""},
  };
  for (const Case& c : cases) {
    ReplyRecorder recorder;
    ASSERT_TRUE(dispatch_command(testing::json_call("set_auth_token", c.args, recorder)));
    auto reply = recorder.wait();
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value, Json(nullptr));
    EXPECT_EQ(token_store().current(), c.stored) << c.args;
  }

  // The loop left the store empty, so a known token is put in first; otherwise a failed call that
  // cleared the store would go unnoticed.
  token_store().replace("kept");
  ReplyRecorder failed;
  ASSERT_TRUE(dispatch_command(testing::json_call("set_auth_token", R"({"token":5})", failed)));
  EXPECT_FALSE(failed.wait()->ok);
  EXPECT_EQ(token_store().current(), "kept");
}

TEST(GetMediaProxyPort, ZeroUntilPublishedThenTheFirstPortForGood) {
  PortCell cell;
  EXPECT_FALSE(cell.get().has_value());
  cell.publish(4321);
  // A later publish is ignored without an error: the cell still holds 4321.
  cell.publish(1234);
  EXPECT_EQ(cell.get(), std::optional<std::uint16_t>(4321));

  // The command answers from the process-wide cell, whatever its arguments: 0 while nothing
  // has published (nothing in this program starts the proxy), then the published port.
  ASSERT_FALSE(MEDIA_PROXY_PORT().get().has_value());
  // ASSERT_TRUE returns from the lambda only, so the lambda must return void, and the test goes on
  // with the next step after a failure.
  auto answers = [](unsigned expected) {
    for (std::string args : {"{}", "null", R"({"anything":[1,2]})", "[]"}) {
      ReplyRecorder recorder;
      ASSERT_TRUE(dispatch_command(testing::json_call("get_media_proxy_port", args, recorder)));
      auto reply = recorder.wait();
      ASSERT_TRUE(reply && reply->ok);
      // Checks the type before the value, since get would also convert a float or a signed number.
      EXPECT_TRUE(reply->value.is_number_unsigned()) << args;
      EXPECT_EQ(reply->value.get<unsigned>(), expected) << args;
    }
  };
  // Zero has to be asked for before publishing: the cell keeps its first port, so 40123 stays for
  // the rest of the process.
  answers(0);
  MEDIA_PROXY_PORT().publish(40123);
  answers(40123);
}

// The block runs in a child process, which must exit with code 70 and print "answered twice" to
// stderr. A success followed by a failure shows that the two kinds of reply share one limit.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(ReplyHandleDeathTest, ASecondReplyIsFatal) {
  EXPECT_EXIT(
      {
        ReplyRecorder recorder;
        ReplyHandle handle = recorder.handle();
        handle.succeed(1);
        handle.fail("again");
      },
      ::testing::ExitedWithCode(70), "answered twice");
}

}  // namespace
}  // namespace zuno
