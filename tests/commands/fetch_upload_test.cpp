/*
 * Runs the fetch and upload commands from their JSON arguments to their reply, against a local
 * HTTPS fixture that answers with a JSON account of the request it received. A test builds
 * arguments, hands them to a command through CommandTest::call, and then checks the reply, the
 * fixture's account of the request, or both. The token store and the fixture's request counter
 * outlive a single test, so tests that depend on them first set the token or read the count. Some
 * upload tests attach the file's bytes beside the JSON and write them piece by piece.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/runtime.h"
#include "bridge/token_store.h"
#include "commands/zuno_fetch.h"
#include "commands/zuno_upload_file.h"
#include "support/recorded_reply.h"
#include "support/shared_fixture.h"

namespace zuno {
namespace {

using nlohmann::json;
using testing::headers_named;
using testing::HttpsFixture;
using testing::ReplyRecorder;

// Shared helpers for the command tests. They are static and reach the server through the static
// fixture_, so they can be used only after SetUp has run.
class CommandTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so a server that did not start
  // gives one clear message instead of a network error in each check.
  void SetUp() override {
    fixture_ = &testing::shared_fixture();
    ASSERT_TRUE(fixture_->ready()) << "the HTTPS fixture did not start";
  }

  // Runs one command call to its reply.
  static testing::Recorded call(const char* command, const json& args) {
    ReplyRecorder recorder;
    // The record sits under the key `args`, which is why decoding errors begin with: invalid args
    // `args` for command.
    json arguments = {{"args", args}};
    // Any name other than zuno_fetch runs the upload command, under the name that was given.
    auto task = std::string(command) == "zuno_fetch"
                    ? zuno_fetch(testing::json_call(command, arguments.dump(), recorder))
                    : zuno_upload_file(testing::json_call(command, arguments.dump(), recorder));
    spawn_detached(std::move(task));
    // The task runs detached, so the recorder is the only way to learn that it has ended. The
    // limit keeps a command that never replies from hanging the whole run.
    auto reply = recorder.wait(std::chrono::seconds(30));
    EXPECT_TRUE(reply) << command << " did not reply";
    // ASSERT macros need a void function, so a missing reply is recorded with EXPECT and turned
    // into a failed reply that callers can go on with.
    return reply.value_or(testing::Recorded{false, "no reply"});
  }

  // Expects success but returns the value either way; after a failure the value may be an error
  // string instead of the payload object.
  static json fetch_ok(const json& args) {
    auto reply = call("zuno_fetch", args);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }

  // The payload's body parsed as the fixture's JSON answer.
  static json answer(const json& payload) {
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw. The
    // payload itself must be an object, as value() throws on other types.
    return json::parse(payload.value("body", ""), nullptr, false);
  }

  // Asking for the count is itself a request. Two calls with nothing sent between them therefore
  // differ by exactly one, which is what the tests mean by before + 1. The result is -1 if the
  // answer has no `requests` key.
  static long requests_seen() {
    return answer(fetch_ok({{"method", "GET"}, {"url", fixture_->https("/stats")}}))
        .value("requests", -1L);
  }

  // Not owned: it points at the fixture that all tests share.
  static inline HttpsFixture* fixture_ = nullptr;
};

// An HTTP error status is still a successful command: 404 and 500 reply with a payload whose own
// `ok` is false. Redirects are followed to the final page, while the plain /status/301 answer is
// returned as it is. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD), so the body can be
// carried as JSON text.
TEST_F(CommandTest, FetchRepliesWithStatusOkAndBodyText) {
  struct Case {
    const char* method;
    std::string path;
    int status;
    bool ok;
    const char* body;
  };
  const Case cases[] = {
      {"get", "/status/404?body=missing", 404, false, "missing"},
      {"GET", "/status/500?body=broken", 500, false, "broken"},
      {"get", "/status/204", 204, true, ""},
      {"get", "/status/201?body=%D0%B4%D0%B0", 201, true, "да"},
      {"get", "/redirect-to?url=%2Fstatus%2F200%3Fbody%3Dpage", 200, true, "page"},
      {"get", "/redirect-to?code=307&url=%2Fstatus%2F200%3Fbody%3Dpage", 200, true, "page"},
      {"get", "/invalid-utf8", 200, true, "ok \xEF\xBF\xBD \xEF\xBF\xBD( \xEF\xBF\xBD end"},
      {"get", "/status/301", 301, false, ""},
      {"head", "/status/200?body=not%20sent", 200, true, ""},
  };
  for (const Case& c : cases) {
    json payload = fetch_ok({{"method", c.method}, {"url", fixture_->https(c.path)}});
    // Keys in declaration order, and nothing else.
    EXPECT_EQ(payload.dump(), json({{"status", c.status}, {"ok", c.ok}, {"body", c.body}}).dump())
        << c.path;
  }
}

TEST_F(CommandTest, FetchSendsTheShellsHeadersOnceEachAndStoresTheTrimmedToken) {
  // Clears what an earlier test may have stored, so that the check for tok-1 below proves that
  // this fetch stored it.
  token_store().replace("");
  json args = {{"method", "Patch"},
               {"url", fixture_->https("/echo?q=1")},
               {"token", " \t tok-1\xE2\x80\x83"},
               {"body", ""},
               {"headers", {{"X-Evil", "1"}, {"Accept", "text/html"}}}};
  json echo = answer(fetch_ok(args));
  // The method is sent in upper case: Patch becomes PATCH here, and the unknown method propfind
  // becomes PROPFIND further down.
  EXPECT_EQ(echo["request_line"], "PATCH /echo?q=1 HTTP/1.1");
  EXPECT_EQ(headers_named(echo, "Content-Type"), json::array({"application/json"}));
  // The arguments asked for text/html. A single application/json shows that their `headers` field
  // is ignored, neither replacing the command's own header nor adding a second one.
  EXPECT_EQ(headers_named(echo, "Accept"), json::array({"application/json"}));
  EXPECT_EQ(headers_named(echo, "Origin"), json::array({fixture_->origin()}));
  EXPECT_EQ(headers_named(echo, "Referer"), json::array({fixture_->origin() + "/communication"}));
  EXPECT_EQ(headers_named(echo, "Authorization"), json::array({"Bearer tok-1"}));
  // An empty string is still sent as a body, with an explicit length of zero.
  EXPECT_EQ(headers_named(echo, "Content-Length"), json::array({"0"}));
  EXPECT_TRUE(headers_named(echo, "X-Evil").empty());
  EXPECT_EQ(echo["body"], "");
  EXPECT_EQ(token_store().current(), "tok-1");

  // A GET with a body sends it; another host gets the same Origin and Referer.
  json other = answer(fetch_ok({{"method", "get"},
                                {"url", fixture_->https("/echo", "localhost")},
                                {"token", nullptr},
                                {"body", "{\"a\":1}"}}));
  EXPECT_EQ(other["request_line"], "GET /echo HTTP/1.1");
  EXPECT_EQ(other["body"], "{\"a\":1}");
  EXPECT_EQ(headers_named(other, "Origin"), json::array({fixture_->origin()}));
  // The store still holds tok-1, but a null token does not fall back to it.
  EXPECT_TRUE(headers_named(other, "Authorization").empty());
  EXPECT_EQ(token_store().current(), "tok-1") << "a fetch without a token leaves the store alone";

  // The array form: method, url, token, body. A blank token counts as none, so no header is sent
  // and the stored token is not cleared.
  json custom =
      answer(fetch_ok(json::array({"propfind", fixture_->https("/echo"), "  ", nullptr})));
  EXPECT_EQ(custom["method"], "PROPFIND");
  EXPECT_TRUE(headers_named(custom, "Authorization").empty());
  EXPECT_EQ(token_store().current(), "tok-1");
}

// The stored token shows how far each call got. A bad method or a missing field fails before the
// token is stored, so it stays `before`; a relative URL or a token with non-ASCII letters fails
// later, when the request is built, and by then the new token is in the store, trimmed. Rows run
// in order and each starts with the token that the previous one left.
TEST_F(CommandTest, FetchFailuresNameTheirCauseAndSendNothingWhenTheyCan) {
  token_store().replace("before");
  long before = requests_seen();
  struct Case {
    json args;
    std::string reply_prefix;
    std::string stored_token;
  };
  const Case cases[] = {
      {{{"method", ""}, {"url", fixture_->https("/echo")}, {"token", "m1"}},
       "invalid method: invalid HTTP method",
       "before"},
      {{{"method", " GET"}, {"url", fixture_->https("/echo")}, {"token", "m2"}},
       "invalid method: invalid HTTP method",
       "before"},
      {{{"url", fixture_->https("/echo")}},
       "invalid args `args` for command `zuno_fetch`: missing field `method`",
       "before"},
      {{{"method", "GET"}, {"url", "/echo"}, {"token", " rel "}},
       "Ошибка сети: builder error for url (/echo)",
       "rel"},
      {{{"method", "GET"}, {"url", fixture_->https("/echo")}, {"token", "т\xD0\xBEk"}},
       "Ошибка сети: builder error for url (" + fixture_->https("/echo") + ")",
       "т\xD0\xBEk"},
  };
  for (const Case& c : cases) {
    auto reply = call("zuno_fetch", c.args);
    EXPECT_FALSE(reply.ok) << c.args.dump();
    // Checked first, because converting a json value that is not a string to std::string throws.
    ASSERT_TRUE(reply.value.is_string());
    std::string text = reply.value;
    EXPECT_TRUE(text.starts_with(c.reply_prefix)) << text;
    // A network error joins two failures, the first attempt and the direct one, and the table
    // gives only its beginning. Other errors must match the whole text.
    if (text.starts_with("Ошибка сети: ")) {
      EXPECT_NE(text.find(" | direct: builder error"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.reply_prefix);
    }
    EXPECT_EQ(token_store().current(), c.stored_token) << c.args.dump();
  }
  EXPECT_EQ(requests_seen(), before + 1) << "only the /stats request went out";

  // Here a response does begin but its body breaks off, which is reported with the prefix for
  // reading and not the one for the network.
  auto truncated = call("zuno_fetch", {{"method", "GET"}, {"url", fixture_->https("/truncated")}});
  EXPECT_FALSE(truncated.ok);
  EXPECT_TRUE(truncated.value.get<std::string>().starts_with(
      "Ошибка чтения ответа: error decoding response body for url (" +
      fixture_->https("/truncated") + "): "))
      << truncated.value;
}

// The six bytes are chosen to be awkward: a zero, a byte that is not valid UTF-8, then CR LF and
// two hyphens, which is how a multipart boundary line begins. They must come back as 00ff0d0a2d2d.
// In the file name, quotes and backslashes get a backslash in front, while the Cyrillic letters go
// out as plain UTF-8.
TEST_F(CommandTest, UploadBuildsOneFilePartWithItsOwnHeaders) {
  token_store().replace("stored");
  json args = {{"url", fixture_->https("/multipart")},
               {"token", "  up-token "},
               {"filename", "отчёт \"q\"\\.bin"},
               {"mime_type", "application/octet-stream"},
               {"bytes", {0, 255, 13, 10, 45, 45}}};
  auto reply = call("zuno_upload_file", args);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["status"], 200);
  EXPECT_EQ(reply.value["ok"], true);
  json form = answer(reply.value);
  EXPECT_EQ(headers_named(form, "Authorization"), json::array({"Bearer up-token"}));
  EXPECT_EQ(headers_named(form, "Origin"), json::array({fixture_->origin()}));
  EXPECT_EQ(headers_named(form, "Referer"), json::array({fixture_->origin() + "/communication"}));
  // Unlike a fetch, an upload does not ask for JSON.
  EXPECT_EQ(headers_named(form, "Accept"), json::array({"*/*"}));
  EXPECT_TRUE(
      form["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  EXPECT_TRUE(form["closed"]);
  EXPECT_TRUE(form["preamble_empty"]);
  ASSERT_EQ(form["parts"].size(), 1u);
  EXPECT_EQ(form["parts"][0]["header_lines"],
            json::array({"Content-Disposition: form-data; name=\"file\"; "
                         "filename=\"отчёт \\\"q\\\"\\\\.bin\"",
                         "Content-Type: application/octet-stream"}));
  EXPECT_EQ(form["parts"][0]["content_hex"], "00ff0d0a2d2d");
  EXPECT_EQ(token_store().current(), "stored") << "the upload never touches the stored token";
}

TEST_F(CommandTest, UploadSendsTheBytesAttachedBesideTheArguments) {
  // The window host carries a large file beside the JSON text, which holds an empty array in
  // its place; the other fields are still read, and checked, from the text.
  struct Case {
    json args;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {{{"url", fixture_->https("/multipart")},
        {"filename", "f.bin"},
        {"mime_type", "application/octet-stream"},
        {"bytes", json::array()}},
       true,
       ""},
      {{{"url", fixture_->https("/multipart")},
        {"mime_type", "text/plain"},
        {"bytes", json::array()}},
       false,
       "invalid args `args` for command `zuno_upload_file`: missing field `filename`"},
  };
  for (const Case& c : cases) {
    ReplyRecorder recorder;
    json arguments = {{"args", c.args}};
    auto command = testing::json_call("zuno_upload_file", arguments.dump(), recorder);
    const std::uint8_t file[] = {0x5a, 0, 0xff, '\r', '\n'};
    // Five bytes in pieces of two give the offsets 0, 2 and 4, with a single byte in the last
    // piece. All pieces are finished before the command starts.
    command.attached_bytes = ArrivingBytes::make(sizeof file, 2);
    for (std::size_t at = 0; at < sizeof file; at += 2) {
      auto place = command.attached_bytes->start_piece(at);
      ASSERT_TRUE(place);
      std::copy_n(file + at, place->size(), place->begin());
      command.attached_bytes->finish_piece(at);
    }
    spawn_detached(zuno_upload_file(std::move(command)));
    auto reply = recorder.wait(std::chrono::seconds(30));
    ASSERT_TRUE(reply) << c.args;
    ASSERT_EQ(reply->ok, c.ok) << reply->value.dump();
    if (!c.ok) {
      EXPECT_EQ(reply->value, c.error);
      continue;
    }
    json form = answer(reply->value);
    ASSERT_EQ(form["parts"].size(), 1u);
    // The text held an empty array, so these bytes can only have come from the attachment.
    EXPECT_EQ(form["parts"][0]["content_hex"], "5a00ff0d0a");
  }
}

// The window's file may still be arriving when its upload starts: the body goes out as the
// pieces come, in whatever order they are written, and a file that fails on its way ends the
// call with the upload's error instead of sending a body that only looks whole.
TEST_F(CommandTest, UploadSendsAFileAsItArrivesAndFailsWithIt) {
  constexpr std::size_t piece = 16 * 1024;
  constexpr std::size_t pieces = 20;
  // 20 * 16384 - 11 = 327669 bytes, so the last piece is 11 bytes short of a full one.
  constexpr std::size_t total = pieces * piece - 11;
  // at * 13 alone repeats every 256 bytes and would make all full pieces equal, hiding a piece put
  // in the wrong place. The at / 251 term shifts each one: byte 0 is 0, but byte 16384 is (212992
  // + 65) mod 256 = 65.
  auto byte_at = [](std::size_t at) { return static_cast<std::uint8_t>(at * 13 + at / 251); };
  std::string expected_hex;
  for (std::size_t at = 0; at < total; ++at) {
    static constexpr char digits[] = "0123456789abcdef";
    expected_hex += digits[byte_at(at) >> 4];
    expected_hex += digits[byte_at(at) & 15];
  }
  // The second half first, then the first.
  std::vector<std::size_t> order;
  for (std::size_t i = pieces / 2; i < pieces; ++i) order.push_back(i);
  for (std::size_t i = 0; i < pieces / 2; ++i) order.push_back(i);
  for (bool breaks_off : {false, true}) {
    auto file = ArrivingBytes::make(total, piece);
    ASSERT_TRUE(file);
    ReplyRecorder recorder;
    json arguments = {{"args",
                       {{"url", fixture_->https("/multipart")},
                        {"filename", "f.bin"},
                        {"mime_type", "application/octet-stream"},
                        {"bytes", json::array()}}}};
    auto command = testing::json_call("zuno_upload_file", arguments.dump(), recorder);
    // The command gets a copy of the handle. The test keeps `file` and writes through it after the
    // command has been moved away.
    command.attached_bytes = file;
    // Started before any piece is written, so the upload has to wait for its data.
    spawn_detached(zuno_upload_file(std::move(command)));
    for (std::size_t i : order) {
      // By now pieces 10 to 19 and 0 to 2 are finished, so the start of the body may already be on
      // its way when the file fails.
      if (breaks_off && i == 3) {
        file->fail();
        break;
      }
      // Spreads the writes out, so that the upload runs while pieces are still to come.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto place = file->start_piece(i * piece);
      ASSERT_TRUE(place);
      for (std::size_t k = 0; k < place->size(); ++k) (*place)[k] = byte_at(i * piece + k);
      file->finish_piece(i * piece);
    }
    auto reply = recorder.wait(std::chrono::seconds(30));
    ASSERT_TRUE(reply) << "breaks off: " << breaks_off;
    if (breaks_off) {
      EXPECT_FALSE(reply->ok) << reply->value.dump();
      EXPECT_TRUE(reply->value.is_string() &&
                  reply->value.get<std::string>().starts_with("Ошибка загрузки файла: "))
          << reply->value.dump();
      continue;
    }
    ASSERT_TRUE(reply->ok) << reply->value.dump();
    json form = answer(reply->value);
    ASSERT_EQ(form["parts"].size(), 1u);
    EXPECT_TRUE(form["closed"].get<bool>());
    // EXPECT_TRUE instead of EXPECT_EQ, which would print both strings of 655338 digits on a
    // mismatch.
    EXPECT_TRUE(form["parts"][0]["content_hex"] == expected_hex) << "the file arrived changed";
  }
}

// A mime_type that is not a valid media type costs the part its Content-Type line but does not
// fail the upload; a valid one is sent unchanged, parameters included. Null, empty, blank and
// absent tokens all send no Authorization.
TEST_F(CommandTest, UploadKeepsOnlyMediaTypesAndOnlyNonBlankTokens) {
  struct Case {
    json token;
    std::string mime_type;
    bool has_content_type;
  };
  const Case cases[] = {
      {nullptr, "", false},
      {"", "not a type", false},
      {"   ", "text/plain\r\nX-Injected: 1", false},
      {json(), "image/png", true},
      {nullptr, "text/plain; charset=utf-8", true},
  };
  for (const Case& c : cases) {
    json args = json::array(
        {fixture_->https("/multipart"), c.token, "line\r\nbreak.txt", c.mime_type, json::array()});
    // json() is null just like nullptr, so the image/png row is picked out by its type. It uses
    // the object form, where `token` can be left out altogether.
    if (c.token.is_null() && c.mime_type == "image/png") {
      args = {{"url", fixture_->https("/multipart")},
              {"filename", "line\r\nbreak.txt"},
              {"mime_type", c.mime_type},
              {"bytes", json::array()}};
    }
    auto reply = call("zuno_upload_file", args);
    ASSERT_TRUE(reply.ok) << args.dump() << reply.value.dump();
    json form = answer(reply.value);
    SCOPED_TRACE(args.dump());
    EXPECT_TRUE(headers_named(form, "Authorization").empty());
    ASSERT_EQ(form["parts"].size(), 1u);
    // Line breaks in the file name are percent-encoded, which keeps the header on one line. The
    // empty byte array still makes one part, with no content.
    json expected = json::array(
        {"Content-Disposition: form-data; name=\"file\"; filename=\"line%0D%0Abreak.txt\""});
    if (c.has_content_type) expected.push_back("Content-Type: " + c.mime_type);
    EXPECT_EQ(form["parts"][0]["header_lines"], expected);
    EXPECT_EQ(form["parts"][0]["content_hex"], "");
  }
}

TEST_F(CommandTest, UploadAnswersAnyStatusAndNamesOnlyTheSecondFailure) {
  json rejected = {{"url", fixture_->https("/status/413?body=too%20large")},
                   {"token", nullptr},
                   {"filename", "f"},
                   {"mime_type", "text/plain"},
                   {"bytes", {1, 2, 3}}};
  auto reply = call("zuno_upload_file", rejected);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Compared as text, so the order of the keys counts as well. The command succeeds although the
  // server refused the file.
  EXPECT_EQ(reply.value.dump(), R"({"status":413,"ok":false,"body":"too large"})");

  long before = requests_seen();
  json relative = {
      {"url", "/upload"}, {"filename", "f"}, {"mime_type", "text/plain"}, {"bytes", {1}}};
  auto failed = call("zuno_upload_file", relative);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value.get<std::string>().starts_with(
      "Ошибка загрузки файла: builder error for url (/upload): "))
      << failed.value;
  // Above the range, below it, not an integer, and not an array. The URL is a working one, so only
  // the check of the arguments can keep these requests from going out.
  for (const json& bytes :
       {json::array({256}), json::array({-1}), json::array({1.5}), json("AQID")}) {
    json bad = {{"url", fixture_->https("/multipart")},
                {"filename", "f"},
                {"mime_type", "a/b"},
                {"bytes", bytes}};
    auto error = call("zuno_upload_file", bad);
    EXPECT_FALSE(error.ok);
    EXPECT_TRUE(error.value.get<std::string>().starts_with(
        "invalid args `args` for command `zuno_upload_file`: "))
        << error.value;
  }
  EXPECT_EQ(requests_seen(), before + 1) << "only the /stats request went out";
}

}  // namespace
}  // namespace zuno
