// zuno_fetch and zuno_upload_file through the console host, with the proxy environment of a
// real process.

#include <gtest/gtest.h>

#include <map>

#include "support/child_process.h"
#include "support/shared_fixture.h"
#include "support/tinyproxy.h"

namespace zuno {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::headers_named;
using testing::HttpsFixture;
using testing::Tinyproxy;

using Environment = std::vector<std::pair<std::string, std::string>>;

// Drives one console host process through lines of JSON on its input and output. Cookies live as
// long as that process, so a test that relies on them must make its calls through the same Bridge.
class Bridge {
 public:
  Bridge(const HttpsFixture& fixture, Environment environment, bool trust_fixture = true)
      : process_(arguments(fixture, trust_fixture), with_cleared_proxies(std::move(environment))) {}

  // The arguments sit two levels deep, as in {"id":1,"cmd":"zuno_fetch","args":{"args":{...}}}.
  // The line break ends the request, and dump() escapes any inside strings, so one request stays
  // on one line.
  void send(int id, const char* command, const json& args) {
    json line = {{"id", id}, {"cmd", command}, {"args", {{"args", args}}}};
    process_.write(line.dump() + "\n");
  }

  // The next reply line as written.
  std::string reply_line() {
    // A host that stays silent for 40 seconds yields a text that is not JSON, so the failure shows
    // up in the comparison instead of blocking the test.
    return process_.read_line(std::chrono::seconds(40)).value_or("no reply");
  }
  // With exceptions turned off, unreadable text becomes a discarded value instead of a throw.
  json reply() { return json::parse(reply_line(), nullptr, false); }

  // Sends one call and waits for its reply.
  json call(const char* command, const json& args) {
    // Replies arrive in the order the work finishes, so this must not be used while an earlier
    // send() is still unanswered; the next line could belong to that one.
    send(++last_id_, command, args);
    json answer = reply();
    EXPECT_EQ(answer.value("id", -1), last_id_) << answer.dump();
    return answer;
  }

  // The fixture's JSON answer inside a successful fetch reply.
  json fetch_answer(const std::string& url) {
    json answer = call("zuno_fetch", {{"method", "GET"}, {"url", url}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    // The body is a JSON document carried inside a string, so it needs a second parse after the
    // reply's own.
    return json::parse(answer["ok"].value("body", ""), nullptr, false);
  }

 private:
  static std::vector<std::string> arguments(const HttpsFixture& fixture, bool trust_fixture) {
    std::vector<std::string> argv = {ZUNO_BRIDGE_PATH, "--service-origin", fixture.origin()};
    if (trust_fixture) {
      argv.push_back("--ca-file");
      argv.push_back(fixture.ca_file());
    }
    return argv;
  }
  // Variables the test doesn't set are emptied, so the machine's own proxy settings stay out.
  static Environment with_cleared_proxies(Environment environment) {
    // The emptied names go in first and the test's entries after them. HTTPS_PROXY can thus appear
    // twice, and the tests depend on the later entry being the one that counts.
    Environment all;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      all.emplace_back(name, "");
    }
    for (auto& entry : environment) all.push_back(std::move(entry));
    return all;
  }

  ChildProcess process_;
  int last_id_ = 0;
};

class BridgeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture is shared, so only its address is kept. A fatal failure in SetUp makes the
    // framework skip the test body.
    fixture_ = &testing::shared_fixture();
    ASSERT_TRUE(fixture_->ready()) << "the HTTPS fixture did not start";
  }
  static inline HttpsFixture* fixture_ = nullptr;
};

TEST_F(BridgeHostTest, RepliesComeBackInTheOrderResponsesFinish) {
  Bridge bridge(*fixture_, {});
  // Both requests are written before any reply is read, which call() would not allow. The first
  // response is held back for 700 ms, so id 2 should answer first.
  bridge.send(1, "zuno_fetch", {{"method", "GET"}, {"url", fixture_->https("/slow-head?ms=700")}});
  bridge.send(2, "zuno_fetch",
              {{"method", "GET"}, {"url", fixture_->https("/status/200?body=fast")}});
  EXPECT_EQ(bridge.reply_line(), R"({"id":2,"ok":{"status":200,"ok":true,"body":"fast"}})");
  EXPECT_EQ(bridge.reply_line(), R"({"id":1,"ok":{"status":200,"ok":true,"body":"slow head"}})");
}

TEST_F(BridgeHostTest, DefaultProfileUsesTheEnvironmentsProxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  // One variable is in upper case and the other in lower case, so both spellings are exercised.
  Bridge bridge(*fixture_, {{"HTTPS_PROXY", proxy.url()}, {"http_proxy", proxy.url()}});

  json secure = bridge.fetch_answer(fixture_->https("/echo"));
  EXPECT_EQ(secure["request_line"], "GET /echo HTTP/1.1");
  // Over HTTPS the proxy only tunnels encrypted bytes and cannot add a header, so its log is the
  // evidence. For plain HTTP below, the Via header it adds serves instead.
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(fixture_->https_port())),
            std::string::npos)
      << proxy.log();

  json plain = bridge.fetch_answer(fixture_->http("/echo"));
  ASSERT_EQ(headers_named(plain, "Via").size(), 1u) << plain.dump();
  EXPECT_NE(headers_named(plain, "Via")[0].get<std::string>().find("tinyproxy"), std::string::npos);

  // The absolute address in the proxy's request line is the URL parser's serialisation.
  json escaped = bridge.fetch_answer(fixture_->http("/echo/a b/../c?q=\xC3\xA9#frag"));
  EXPECT_EQ(escaped["request_line"], "GET /echo/c?q=%C3%A9 HTTP/1.1");
  EXPECT_NE(proxy.log().find("GET " + fixture_->http("/echo/c?q=%C3%A9") + " HTTP/1.1"),
            std::string::npos)
      << proxy.log();
}

TEST_F(BridgeHostTest, DeadProxyFallsBackToTheDirectProfileWhoseCookieJarIsItsOwn) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  // Plain HTTP goes through a working proxy on the default profile; HTTPS meets a dead proxy
  // there and lands on the direct profile. Cookies ignore the port, so both jars see one host.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  Bridge bridge(*fixture_, {{"http_proxy", proxy.url()}, {"https_proxy", dead}});

  json set_default = bridge.call(
      "zuno_fetch",
      {{"method", "GET"}, {"url", fixture_->http("/set-cookie?name=jar&value=default")}});
  EXPECT_EQ(set_default["ok"]["status"], 200) << set_default.dump();
  json set_direct = bridge.call(
      "zuno_fetch",
      {{"method", "GET"}, {"url", fixture_->https("/set-cookie?name=jar&value=direct")}});
  EXPECT_EQ(set_direct["ok"], json({{"status", 200}, {"ok", true}, {"body", "cookie set"}}))
      << "the direct attempt's response, with no trace of the first failure";

  // Both cookies have the same name and host, so with a shared jar the later value `direct` would
  // have replaced `default`.
  json via_default = bridge.fetch_answer(fixture_->http("/echo"));
  EXPECT_EQ(headers_named(via_default, "Cookie"), json::array({"jar=default"}));
  EXPECT_EQ(headers_named(via_default, "Via").size(), 1u);
  json via_direct = bridge.fetch_answer(fixture_->https("/echo"));
  EXPECT_EQ(headers_named(via_direct, "Cookie"), json::array({"jar=direct"}));

  // The HTTPS upload meets the same dead proxy and also has to arrive by the direct route. Bytes
  // 104 and 105 are 68 and 69 in hexadecimal.
  json upload = bridge.call("zuno_upload_file", {{"url", fixture_->https("/multipart")},
                                                 {"filename", "f.txt"},
                                                 {"mime_type", "text/plain"},
                                                 {"bytes", {104, 105}}});
  ASSERT_TRUE(upload.contains("ok")) << upload.dump();
  EXPECT_EQ(json::parse(upload["ok"].value("body", ""))["parts"][0]["content_hex"], "6869");

  // The dead proxy defeats the first attempt and the unused port the second, so the fetch error
  // has to carry both parts.
  std::string nowhere = "https://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x";
  json failed = bridge.call("zuno_fetch", {{"method", "GET"}, {"url", nowhere}});
  std::string text = failed.value("err", "");
  EXPECT_TRUE(text.starts_with("Ошибка сети: error trying to connect for url (" + nowhere + ")"))
      << text;
  EXPECT_NE(text.find(" | direct: error trying to connect for url (" + nowhere + ")"),
            std::string::npos)
      << text;
  json upload_failed =
      bridge.call("zuno_upload_file",
                  {{"url", nowhere}, {"filename", "f"}, {"mime_type", "a/b"}, {"bytes", {1}}});
  std::string upload_text = upload_failed.value("err", "");
  EXPECT_TRUE(upload_text.starts_with("Ошибка загрузки файла: error trying to connect for url (" +
                                      nowhere + "): "))
      << upload_text;
  // A failed upload reports a single error, unlike a fetch, whose text adds the direct attempt.
  EXPECT_EQ(upload_text.find(" | direct: "), std::string::npos);
}

TEST_F(BridgeHostTest, OnlyBuiltInRootsAreTrustedWithoutACaFile) {
  // No proxy is set, so both attempts reach the fixture and each fails on its certificate, which
  // gives the two handshake errors checked below.
  Bridge bridge(*fixture_, {}, /*trust_fixture=*/false);
  json failed = bridge.call("zuno_fetch", {{"method", "GET"}, {"url", fixture_->https("/echo")}});
  std::string text = failed.value("err", "");
  EXPECT_TRUE(text.starts_with("Ошибка сети: TLS handshake failed for url (")) << text;
  EXPECT_NE(text.find(" | direct: TLS handshake failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace zuno
