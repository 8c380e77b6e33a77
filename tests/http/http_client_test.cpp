#include "http/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "base/settings.h"
#include "http/context_loops.h"
#include "http/curl_loop.h"
#include "http/idle_connections.h"
#include "http/transfer.h"
#include "support/shared_fixture.h"

namespace zuno::http {
namespace {

using nlohmann::json;
using testing::headers_named;
using testing::HttpsFixture;

struct Fetched {
  std::optional<Error> error;  // no response
  std::uint16_t status = 0;
  std::optional<std::string> location;
  std::string body;
  std::optional<Error> body_error;  // the response came, its body failed
};

asio::awaitable<Fetched> fetch(ClientProfile& profile, Request request) {
  Fetched out;
  auto response = co_await profile.send(std::move(request));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  if (auto location = response->header("location")) out.location = std::string(*location);
  auto body = co_await response->read_to_end();
  if (body) {
    out.body = std::move(*body);
  } else {
    out.body_error = body.error();
  }
  co_return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = &testing::shared_fixture();
    ASSERT_TRUE(fixture_->ready()) << "the HTTPS fixture did not start";
    runtime_ = new Runtime(2);
    profile_ = build_client(true).release();
  }
  static void TearDownTestSuite() {
    delete profile_;
    delete runtime_;
  }

  // On the first loop: a profile's connections are pooled per loop.
  template <class T>
  static T run(asio::awaitable<T> task, std::size_t loop = 0) {
    return asio::co_spawn(runtime_->executor(loop), std::move(task), asio::use_future).get();
  }

  static Fetched get(ClientProfile& profile, Request request) {
    return run(fetch(profile, std::move(request)));
  }
  static Fetched get(Request request) { return get(*profile_, std::move(request)); }

  static json echo_of(const Fetched& fetched) {
    EXPECT_FALSE(fetched.error) << fetched.error->detailed();
    EXPECT_EQ(fetched.status, 200);
    return json::parse(fetched.body, nullptr, false);
  }

  static long requests_seen() {
    auto fetched = get(Request{.url = fixture_->https("/stats")});
    return json::parse(fetched.body, nullptr, false).value("requests", -1L);
  }

  static inline HttpsFixture* fixture_ = nullptr;
  static inline Runtime* runtime_ = nullptr;
  static inline ClientProfile* profile_ = nullptr;
};

TEST_F(HttpClientTest, SendsHeadersInOrderWithTheProfileDefaultsAndNothingElse) {
  Request request{.method = "POST", .url = fixture_->https("/echo")};
  request.headers = {
      {"X-First", "1"}, {"Accept", "application/json"}, {"X-Empty", ""}, {"X-Last", "z"}};
  request.body = "{}";
  json echo = echo_of(get(std::move(request)));
  ASSERT_TRUE(echo.is_object());
  EXPECT_EQ(echo["request_line"], "POST /echo HTTP/1.1");
  EXPECT_EQ(headers_named(echo, "User-Agent"), json::array({user_agent}));
  EXPECT_EQ(headers_named(echo, "Accept"), json::array({"application/json"}));
  EXPECT_EQ(headers_named(echo, "X-Empty"), json::array({""}));
  EXPECT_TRUE(headers_named(echo, "Accept-Encoding").empty());
  EXPECT_TRUE(headers_named(echo, "Content-Type").empty()) << "no type the sender didn't choose";
  EXPECT_EQ(echo["body"], "{}");
  std::vector<std::string> order;
  for (const auto& header : echo["headers"]) {
    std::string name = header[0];
    if (name.starts_with("X-") || name == "Accept") order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"X-First", "Accept", "X-Empty", "X-Last"}));

  json plain = echo_of(get(Request{.url = fixture_->https("/echo")}));
  EXPECT_EQ(headers_named(plain, "Accept"), json::array({"*/*"}));
  EXPECT_EQ(plain["request_line"], "GET /echo HTTP/1.1");
}

TEST_F(HttpClientTest, LargeBodyGoesOutWithoutExpectAndIntact) {
  Request request{.method = "PUT", .url = fixture_->https("/echo")};
  request.body = std::string(3 << 20, 'q');
  json echo = echo_of(get(std::move(request)));
  EXPECT_TRUE(headers_named(echo, "Expect").empty());
  EXPECT_EQ(headers_named(echo, "Content-Length"), json::array({std::to_string(3 << 20)}));
  EXPECT_EQ(echo["body"].get<std::string>().size(), std::size_t(3 << 20));
}

TEST_F(HttpClientTest, BuilderErrorsSendNothing) {
  struct Case {
    std::string url;
    Header header;
  };
  const Case cases[] = {
      {fixture_->https("/echo"), {"Authorization", "Bearer a\r\nX-Injected: 1"}},
      {fixture_->https("/echo"), {"Authorization", "Bearer \xd1\x82"}},
      {fixture_->https("/echo"), {"X-Del", "a\x7f"}},
      {"/echo", {"X-A", "1"}},
      {"127.0.0.1:" + std::to_string(fixture_->https_port()) + "/echo", {"X-A", "1"}},
      {"file:///etc/passwd", {"X-A", "1"}},
      {"ftp://127.0.0.1/", {"X-A", "1"}},
      {"https://", {"X-A", "1"}},
  };
  long before = requests_seen();
  for (const Case& c : cases) {
    Request request{.url = c.url, .headers = {c.header}};
    Fetched fetched = get(std::move(request));
    ASSERT_TRUE(fetched.error) << c.url;
    EXPECT_EQ(fetched.error->kind, ErrorKind::builder) << fetched.error->detailed();
    EXPECT_EQ(fetched.error->url, c.url);
  }
  EXPECT_EQ(requests_seen(), before + 1) << "only the /stats request itself";
}

TEST_F(HttpClientTest, AddressesGoOutAsTheUrlParserSerialisesThem) {
  const std::string port = std::to_string(fixture_->https_port());
  struct Case {
    std::string url;
    std::string request_line;
  };
  const Case cases[] = {
      {fixture_->https("/echo/a b?q=\xC3\xA9"), "GET /echo/a%20b?q=%C3%A9 HTTP/1.1"},
      {fixture_->https("/echo/\xC3\xA9/%c3%a9"), "GET /echo/%C3%A9/%c3%a9 HTTP/1.1"},
      {fixture_->https("/echo/x/../y/%2e/z?`{}|'#frag ment"), "GET /echo/y/z?`{}|%27 HTTP/1.1"},
      {fixture_->https("/echo?"), "GET /echo? HTTP/1.1"},
      {fixture_->https("/echo/a+b?c+d"), "GET /echo/a+b?c+d HTTP/1.1"},
      {"HTTPS://127.0.0.1:" + port + "\\echo\\b", "GET /echo/b HTTP/1.1"},
      {"https://0x7f.1:" + port + "/echo/ip", "GET /echo/ip HTTP/1.1"},
      {" \thttps://127.0.0.1:" + port + "/ec\nho/t\tab ", "GET /echo/tab HTTP/1.1"},
  };
  for (const Case& c : cases) {
    json echo = echo_of(get(Request{.url = c.url}));
    EXPECT_EQ(echo["request_line"], c.request_line) << c.url;
  }
}

TEST_F(HttpClientTest, AddressesTheUrlParserRefusesSendNothing) {
  const std::string port = std::to_string(fixture_->https_port());
  const std::string cases[] = {
      std::string("https://127.0.0.1") + '\0' + ".evil:" + port + "/echo",
      "https://127.0.0.1%00:" + port + "/echo",
      "https://127.0.0.1:" + port + "0/echo",
      "https://[::1/echo",
      "https://1.2.3.08/echo",
  };
  long before = requests_seen();
  for (const std::string& url : cases) {
    Fetched fetched = get(Request{.url = url});
    ASSERT_TRUE(fetched.error) << url;
    EXPECT_EQ(fetched.error->kind, ErrorKind::builder) << fetched.error->detailed();
    EXPECT_EQ(fetched.error->url, url);
    EXPECT_TRUE(fetched.error->causes.back().starts_with("invalid URL: "))
        << fetched.error->detailed();
  }
  EXPECT_EQ(requests_seen(), before + 1) << "only the /stats request itself";
}

TEST_F(HttpClientTest, RedirectLocationsAreResolvedByTheUrlParser) {
  const std::string port = std::to_string(fixture_->https_port());
  struct Case {
    std::string location;  // as the server sends it
    std::string request_line;
  };
  const Case cases[] = {
      {"/echo/a b?c d", "GET /echo/a%20b?c%20d HTTP/1.1"},
      {"echo/relative", "GET /echo/relative HTTP/1.1"},
      {"/x/../echo/%2e%2E/echo/dots", "GET /echo/dots HTTP/1.1"},
      {"\\\\127.0.0.1:" + port + "\\echo\\slashes", "GET /echo/slashes HTTP/1.1"},
      {"//127.0.0.1:" + port + "/echo/scheme-relative#f", "GET /echo/scheme-relative HTTP/1.1"},
  };
  for (const Case& c : cases) {
    std::string encoded;
    for (unsigned char ch : c.location) {
      static constexpr char digits[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += digits[ch >> 4];
      encoded += digits[ch & 15];
    }
    json echo = echo_of(get(Request{.url = fixture_->https("/redirect-to?url=" + encoded)}));
    EXPECT_EQ(echo["request_line"], c.request_line) << c.location;
  }
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndFailsTheEleventh) {
  json echo = echo_of(get(Request{.url = fixture_->https("/redirect/10")}));
  EXPECT_EQ(echo["path"], "/echo");

  Fetched eleven = get(Request{.url = fixture_->https("/redirect/11")});
  ASSERT_TRUE(eleven.error);
  EXPECT_EQ(eleven.error->kind, ErrorKind::redirect) << eleven.error->detailed();

  Fetched to_ftp =
      get(Request{.url = fixture_->https("/redirect-to?url=ftp%3A%2F%2F127.0.0.1%2Fx")});
  ASSERT_TRUE(to_ftp.error);
  EXPECT_EQ(to_ftp.error->kind, ErrorKind::redirect) << to_ftp.error->detailed();

  Fetched unfollowed = get(Request{.url = fixture_->https("/status/304")});
  EXPECT_FALSE(unfollowed.error);
  EXPECT_EQ(unfollowed.status, 304);
}

TEST_F(HttpClientTest, RedirectsChangeMethodAndBodyTheUsualWay) {
  struct Case {
    const char* method;
    int code;
    const char* expected_method;
    bool keeps_body;
  };
  const Case cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},   {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"DELETE", 302, "GET", false}, {"POST", 307, "POST", true},
      {"PUT", 308, "PUT", true},   {"PATCH", 307, "PATCH", true}, {"GET", 303, "GET", true},
  };
  for (const Case& c : cases) {
    Request request{.method = c.method,
                    .url = fixture_->https("/redirect/1?code=" + std::to_string(c.code))};
    request.headers = {{"Content-Type", "application/json"}, {"X-Keep", "1"}};
    request.body = "{\"a\":1}";
    json echo = echo_of(get(std::move(request)));
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    EXPECT_EQ(echo["method"], c.expected_method);
    EXPECT_EQ(headers_named(echo, "X-Keep"), json::array({"1"}));
    if (c.keeps_body) {
      EXPECT_EQ(echo["body"], "{\"a\":1}");
      EXPECT_EQ(headers_named(echo, "Content-Type"), json::array({"application/json"}));
    } else {
      EXPECT_EQ(echo["body"], "");
      EXPECT_TRUE(headers_named(echo, "Content-Type").empty());
      EXPECT_TRUE(headers_named(echo, "Content-Length").empty());
    }
  }
}

TEST_F(HttpClientTest, FormsGoOutWholeFromTheirSharedBytesOnEveryHopAndHandle) {
  // Larger than libcurl's upload buffer, so the body is read in many pieces.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>((200 << 10) + 7);
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 7);
  const std::shared_ptr<const std::vector<std::uint8_t>> shared = bytes;
  auto form_request = [&](std::string url) {
    Request request{.method = "POST", .url = std::move(url)};
    request.file = FilePart{"f.bin", std::string("application/octet-stream"), shared};
    // A short body leaves the server waiting for the rest: fail instead of hanging.
    request.total_timeout = std::chrono::seconds(20);
    return request;
  };
  auto expected_body = [&](const json& echo) {
    json types = headers_named(echo, "Content-Type");
    std::string type = types.empty() ? "" : types[0].get<std::string>();
    std::string boundary = type.substr(type.find("boundary=") + 9);
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    body.append(reinterpret_cast<const char*>(shared->data()), shared->size());
    body += "\r\n--" + boundary + "--\r\n";
    return body;
  };
  auto hex = [](const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };

  struct Case {
    const char* path;
    const char* expected_method;
    bool keeps_body;
  };
  const Case cases[] = {
      {"/echo", "POST", true},
      {"/redirect/1?code=307", "POST", true},
      {"/redirect/2?code=308", "POST", true},
      {"/redirect/1?code=303", "GET", false},
  };
  // One profile, so later cases run on handles and connections an earlier form used.
  auto own = build_client(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    json echo = echo_of(get(*own, form_request(fixture_->https(c.path))));
    ASSERT_TRUE(echo.is_object());
    EXPECT_EQ(echo["method"], c.expected_method);
    if (c.keeps_body) {
      std::string body = expected_body(echo);
      EXPECT_TRUE(headers_named(echo, "Content-Type")[0].get<std::string>().starts_with(
          "multipart/form-data; boundary="));
      EXPECT_EQ(headers_named(echo, "Content-Length"), json::array({std::to_string(body.size())}));
      EXPECT_TRUE(echo["body_hex"] == hex(body)) << "the form arrived altered";
    } else {
      EXPECT_EQ(echo["body_hex"], "");
      EXPECT_TRUE(headers_named(echo, "Content-Type").empty());
    }
  }
  EXPECT_EQ(shared.use_count(), 2) << "a finished transfer let go of the bytes";

  // Handles that carried a form now send a plain body, or none, as asked.
  Request plain{.method = "PUT", .url = fixture_->https("/echo")};
  plain.body = "plain";
  json put = echo_of(get(*own, std::move(plain)));
  EXPECT_EQ(put["body"], "plain");
  EXPECT_EQ(headers_named(put, "Content-Length"), json::array({"5"}));
  json plain_get = echo_of(get(*own, Request{.url = fixture_->https("/echo")}));
  EXPECT_EQ(plain_get["request_line"], "GET /echo HTTP/1.1");
  EXPECT_EQ(plain_get["body_hex"], "");
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  auto via = [&](const std::string& target) {
    Request request{.url = fixture_->https("/redirect-to?url=" + target)};
    request.headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "o"}};
    return echo_of(get(std::move(request)));
  };
  std::string same =
      "https%3A%2F%2F127.0.0.1%3A" + std::to_string(fixture_->https_port()) + "%2Fecho";
  std::string other =
      "https%3A%2F%2Flocalhost%3A" + std::to_string(fixture_->https_port()) + "%2Fecho";
  json kept = via(same);
  EXPECT_EQ(headers_named(kept, "Authorization"), json::array({"Bearer t"}));
  EXPECT_EQ(headers_named(kept, "Cookie"), json::array({"c=1"}));
  json dropped = via(other);
  EXPECT_TRUE(headers_named(dropped, "Authorization").empty());
  EXPECT_TRUE(headers_named(dropped, "Cookie").empty());
  EXPECT_EQ(headers_named(dropped, "X-Other"), json::array({"o"}));
}

TEST_F(HttpClientTest, EachProfileKeepsItsOwnCookieJar) {
  auto other = build_client(true);
  Fetched set = get(Request{.url = fixture_->https("/set-cookie?name=jar&value=first")});
  ASSERT_EQ(set.status, 200);
  // A cookie set on a redirect counts as well.
  get(*other, Request{.url = fixture_->https(
                          "/redirect-to?url=%2Fset-cookie%3Fname%3Djar%26value%3Dsecond")});
  EXPECT_EQ(headers_named(echo_of(get(Request{.url = fixture_->https("/echo")})), "Cookie"),
            json::array({"jar=first"}));
  EXPECT_EQ(headers_named(echo_of(get(*other, Request{.url = fixture_->https("/echo")})), "Cookie"),
            json::array({"jar=second"}));
}

TEST_F(HttpClientTest, OneCookieJarServesEveryLoopOfAProfile) {
  auto own = build_client(true);
  auto set =
      run(fetch(*own, Request{.url = fixture_->https("/set-cookie?name=loops&value=one")}), 0);
  ASSERT_EQ(set.status, 200);
  Fetched on_other_loop = run(fetch(*own, Request{.url = fixture_->https("/echo")}), 1);
  EXPECT_EQ(headers_named(echo_of(on_other_loop), "Cookie"), json::array({"loops=one"}));
  EXPECT_EQ(echo_of(on_other_loop)["connection_requests"], 1)
      << "each loop has its own connections";
}

TEST_F(HttpClientTest, TimeLimitCoversHeadAndBodyAndKeepsThemApart) {
  Request slow_head{.url = fixture_->https("/slow-head?ms=1500"),
                    .total_timeout = std::chrono::milliseconds(300)};
  Fetched no_head = get(std::move(slow_head));
  ASSERT_TRUE(no_head.error) << "status " << no_head.status;
  EXPECT_EQ(no_head.error->kind, ErrorKind::timeout) << no_head.error->detailed();

  Request slow_body{.url = fixture_->https("/slow-body?ms=1500"),
                    .total_timeout = std::chrono::milliseconds(600)};
  Fetched cut = get(std::move(slow_body));
  ASSERT_FALSE(cut.error) << cut.error->detailed();
  EXPECT_EQ(cut.status, 200);
  ASSERT_TRUE(cut.body_error);
  EXPECT_EQ(cut.body_error->kind, ErrorKind::timeout) << cut.body_error->detailed();
}

TEST_F(HttpClientTest, ConnectionFailureIsAConnectError) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  int port = acceptor.local_endpoint().port();
  acceptor.close();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  Fetched fetched = get(Request{.url = url});
  ASSERT_TRUE(fetched.error);
  EXPECT_EQ(fetched.error->kind, ErrorKind::connect);
  EXPECT_EQ(fetched.error->url, url);
  EXPECT_NE(fetched.error->detailed().find(url), std::string::npos);
  EXPECT_GE(fetched.error->causes.size(), 1u);
}

TEST_F(HttpClientTest, ChunksArriveOneAtATimeInOrder) {
  auto read = [](ClientProfile& profile, std::string url) -> asio::awaitable<std::string> {
    // Built apart from the co_await: g++ 12 destroys an aggregate temporary in a co_await's
    // argument twice.
    Request request{.url = std::move(url)};
    auto response = co_await profile.send(std::move(request));
    if (!response) co_return "error: " + response.error().detailed();
    std::string all;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return "error: " + chunk.error().detailed();
      if (!*chunk) break;
      EXPECT_FALSE((*chunk)->empty());
      all += **chunk;
    }
    auto after_end = co_await response->next_chunk();
    EXPECT_TRUE(after_end && !*after_end);
    co_return all;
  };
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += std::string(700, static_cast<char>('a' + i % 26));
  EXPECT_EQ(run(read(*profile_, fixture_->https("/chunked?count=40&size=700"))), expected);
}

// A body has one reader at a time: chunks first, then the rest in one piece, is whole; chunks
// asked for after the rest has been taken are an error, not a wait.
TEST_F(HttpClientTest, ABodyReadToItsEndAfterAChunkIsWholeAndGivesNoMoreChunks) {
  auto read = [](ClientProfile& profile,
                 std::string url) -> asio::awaitable<std::vector<std::string>> {
    Request request{.url = std::move(url)};
    auto response = co_await profile.send(std::move(request));
    if (!response) co_return std::vector<std::string>{"error: " + response.error().detailed()};
    auto first = co_await response->next_chunk();
    if (!first || !*first) co_return std::vector<std::string>{"no first chunk"};
    auto rest = co_await response->read_to_end();
    if (!rest) co_return std::vector<std::string>{"error: " + rest.error().detailed()};
    auto more = co_await response->next_chunk();
    co_return std::vector<std::string>{**first + *rest,
                                       more ? "a chunk or the end" : more.error().causes.front()};
  };
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += std::string(700, static_cast<char>('a' + i % 26));
  EXPECT_EQ(run(read(*profile_, fixture_->https("/chunked?count=40&size=700"))),
            (std::vector<std::string>{expected, "the body is read another way"}));
}

// The last records of a body can arrive in one burst and sit inside the TLS layer, read from the
// socket but not yet decrypted, while the socket has nothing more to say: each way of reading
// must still get them all.
TEST_F(HttpClientTest, BodiesWhoseLastRecordsArriveInOneBurstAreReadToTheirEnd) {
  enum class Reader { whole, chunk_by_chunk, slow_socket, fast_socket };
  constexpr const char* reader_names[] = {"whole", "chunk by chunk", "slow socket", "fast socket"};
  auto read = [](ClientProfile& profile, std::string url,
                 Reader reader) -> asio::awaitable<std::string> {
    Request request{.url = std::move(url), .total_timeout = std::chrono::seconds(5)};
    auto response = co_await profile.send(std::move(request));
    if (!response) co_return "error: " + response.error().detailed();
    std::string all;
    auto executor = co_await asio::this_coro::executor;
    if (reader == Reader::whole) {
      auto body = co_await response->read_to_end();
      co_return body ? *body : "error: " + body.error().detailed();
    }
    if (reader == Reader::chunk_by_chunk) {
      for (;;) {
        // Waiting between chunks pauses the transfer with records still buffered.
        co_await asio::steady_timer(executor, std::chrono::milliseconds(2))
            .async_wait(asio::use_awaitable);
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return "error: " + chunk.error().detailed();
        if (!*chunk) co_return all;
        all += **chunk;
      }
    }
    // Into a socket: a slow reader with a small send buffer on the sink's side fills it again
    // and again; a fast one keeps up, the way a playing media element does.
    const bool slow = reader == Reader::slow_socket;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket far_end(executor);
    co_await far_end.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket near_end = co_await acceptor.async_accept(asio::use_awaitable);
    // A small receive buffer would stall on loopback until TCP's window probes; a small send
    // buffer alone keeps the sink filling up.
    if (slow) near_end.set_option(asio::socket_base::send_buffer_size(4096));
    auto drain = [](asio::ip::tcp::socket& from, std::string& into,
                    bool slow) -> asio::awaitable<void> {
      std::array<char, 65536> piece;
      for (;;) {
        if (slow) {
          co_await asio::steady_timer(co_await asio::this_coro::executor,
                                      std::chrono::milliseconds(1))
              .async_wait(asio::use_awaitable);
        }
        auto [error, got] =
            co_await from.async_read_some(asio::buffer(piece, slow ? 4096 : piece.size()),
                                          asio::experimental::as_tuple(asio::use_awaitable));
        into.append(piece.data(), got);
        if (error) co_return;
      }
    };
    auto send = [](Response& from, asio::ip::tcp::socket& to) -> asio::awaitable<std::string> {
      auto sent = co_await from.send_body_to(to);
      to.shutdown(asio::socket_base::shutdown_send);
      co_return sent ? "" : "error: " + sent.error().detailed();
    };
    using namespace asio::experimental::awaitable_operators;
    std::string failure = co_await (send(*response, near_end) && drain(far_end, all, slow));
    co_return failure.empty() ? all : failure;
  };
  struct Case {
    int count, size;
    std::vector<Reader> readers;
  };
  const std::vector<Reader> every = {Reader::whole, Reader::chunk_by_chunk, Reader::slow_socket,
                                     Reader::fast_socket};
  const Case cases[] = {
      {64, 1000, every},
      {40, 6000, every},
      {8, 16384, every},
      // A socket reader that keeps up long enough has its records read ahead too.
      {1500, 1000, {Reader::whole, Reader::fast_socket}},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (int i = 0; i < c.count; ++i)
      expected += std::string(c.size, static_cast<char>('a' + i % 26));
    const std::string url = fixture_->https("/records?count=" + std::to_string(c.count) +
                                            "&size=" + std::to_string(c.size));
    for (Reader reader : c.readers) {
      const char* name = reader_names[static_cast<int>(reader)];
      std::string got = run(read(*profile_, url, reader));
      EXPECT_EQ(got.size(), expected.size()) << url << ", " << name << ": " << got.substr(0, 300);
      EXPECT_TRUE(got == expected) << url << ", " << name;
    }
  }
}

// A body sent into a socket tells how far it got and why it stopped there: its end, a server
// that broke it off, one that went quiet while the reader waited, or a network change under it.
TEST_F(HttpClientTest, ABodySentIntoASocketTellsHowFarItGotAndWhy) {
  using End = BodySent::End;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string path;
    std::optional<milliseconds> silence_limit;
    std::optional<milliseconds> network_change_after;
    End end;
    std::uint64_t bytes;
    milliseconds at_most;  // how long the body may take to end
  };
  const Case cases[] = {
      {"whole", "/slow-body?ms=300", milliseconds(2000), {}, End::whole, 2000, milliseconds(5000)},
      {"broken off", "/truncated", {}, {}, End::server_broke_off, 9, milliseconds(5000)},
      {"quiet past the limit",
       "/slow-body?ms=4000",
       milliseconds(500),
       {},
       End::server_went_quiet,
       1000,
       milliseconds(2500)},
      {"quiet without a limit", "/slow-body?ms=1000", {}, {}, End::whole, 2000, milliseconds(5000)},
      {"network change while waiting", "/slow-body?ms=4000", milliseconds(10000), milliseconds(800),
       End::path_changed, 1000, milliseconds(2500)},
  };
  struct Outcome {
    std::optional<BodySent> sent;
    std::string received;
    milliseconds took{};
  };
  auto send = [](ClientProfile& profile, std::string url, SinkOptions options,
                 std::optional<milliseconds> change_after) -> asio::awaitable<Outcome> {
    Outcome out;
    auto executor = co_await asio::this_coro::executor;
    Request request{.url = std::move(url)};
    auto response = co_await profile.send(std::move(request));
    if (!response) co_return out;
    const auto start = std::chrono::steady_clock::now();
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket far_end(executor);
    co_await far_end.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket near_end = co_await acceptor.async_accept(asio::use_awaitable);
    std::jthread change;
    if (change_after) {
      change = std::jthread([delay = *change_after] {
        std::this_thread::sleep_for(delay);
        network_changed();
      });
    }
    auto sent = co_await response->send_body_to(near_end, options);
    out.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (sent) out.sent = *sent;
    near_end.close();
    std::array<char, 65536> piece;
    for (;;) {
      auto [error, got] = co_await far_end.async_read_some(
          asio::buffer(piece), asio::experimental::as_tuple(asio::use_awaitable));
      out.received.append(piece.data(), got);
      if (error) break;
    }
    co_return out;
  };
  for (const Case& c : cases) {
    auto own = build_client(true);
    SinkOptions options;
    options.silence_limit = c.silence_limit;
    Outcome out = run(send(*own, fixture_->https(c.path), options, c.network_change_after));
    ASSERT_TRUE(out.sent) << c.name;
    EXPECT_EQ(out.sent->end, c.end) << c.name;
    EXPECT_EQ(out.sent->bytes, c.bytes) << c.name;
    EXPECT_EQ(out.received.size(), c.bytes) << c.name;
    EXPECT_LE(out.took, c.at_most) << c.name;
  }
}

// A reader that takes the room in its socket back quickly has its send buffer grown, up to the
// limit; one that leaves its socket full for longer each time (a media element reading at its
// rate) keeps the buffer it was given.
TEST_F(HttpClientTest, ASinkGrowsTheSendBufferOnlyOfAReaderThatKeepsUp) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::size_t piece;     // bytes per read
    milliseconds between;  // pause before each read
    bool grows;
  };
  const Case cases[] = {
      {"keeps up", 4096, milliseconds(1), true},
      {"reads at its own pace", 65536, milliseconds(80), false},
  };
  constexpr int given = 16384;  // the kernel doubles it
  constexpr std::size_t limit = 8 * given;
  auto send = [](ClientProfile& profile, std::string url, Case c) -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    Request request{.url = std::move(url)};
    auto response = co_await profile.send(std::move(request));
    if (!response) co_return -1;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket far_end(executor);
    co_await far_end.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket near_end = co_await acceptor.async_accept(asio::use_awaitable);
    near_end.set_option(asio::socket_base::send_buffer_size(given));
    auto drain = [](asio::ip::tcp::socket& from, Case c) -> asio::awaitable<void> {
      std::vector<char> piece(c.piece);
      asio::steady_timer timer(from.get_executor());
      for (;;) {
        timer.expires_after(c.between);
        co_await timer.async_wait(asio::use_awaitable);
        auto [error, got] = co_await from.async_read_some(
            asio::buffer(piece), asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
      }
    };
    auto body = [](Response& from, asio::ip::tcp::socket& to) -> asio::awaitable<int> {
      SinkOptions options;
      options.send_buffer_limit = limit;
      auto sent = co_await from.send_body_to(to, options);
      // As the kernel counts it (asio's option halves it back).
      int size = 0;
      socklen_t length = sizeof size;
      ::getsockopt(to.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, &length);
      to.shutdown(asio::socket_base::shutdown_send);
      co_return sent && sent->end == BodySent::End::whole ? size : -1;
    };
    using namespace asio::experimental::awaitable_operators;
    auto sending = body(*response, near_end);
    auto draining = drain(far_end, c);
    // The drain's side gives nothing: the whole is the size.
    const int size = co_await (std::move(sending) && std::move(draining));
    co_return size;
  };
  for (const Case& c : cases) {
    const int size = run(send(*profile_, fixture_->https("/records?count=48&size=16384"), c));
    ASSERT_GT(size, 0) << c.name;
    if (c.grows) {
      EXPECT_EQ(static_cast<std::size_t>(size), limit) << c.name;
    } else {
      EXPECT_EQ(size, 2 * given) << c.name;
    }
  }
}

// A body that ended while its last bytes wait for a reader whose socket stays full: nothing is
// left to give up, and waiting for the reader must cost nothing (a stall timer set again for a
// time already past would fire on and on).
TEST_F(HttpClientTest, ABodyThatEndedWaitsForAFullReaderWithoutSpinning) {
  auto own = build_client(true);
  auto executor = runtime_->executor(0);
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket far_end(executor);
  far_end.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket near_end = acceptor.accept();
  near_end.set_option(asio::socket_base::send_buffer_size(4096));
  near_end.non_blocking(true);
  // Fills the reader's socket until it stays full (the reader's side takes what its window
  // allows a little later).
  std::atomic<std::size_t> filler{0};
  auto fill = [&]() -> asio::awaitable<void> {
    const std::string junk(4096, 'j');
    for (std::size_t round = 1; round > 0;) {
      round = 0;
      for (;;) {
        std::error_code error;
        const std::size_t sent = near_end.write_some(asio::buffer(junk), error);
        round += sent;
        if (error) break;
      }
      filler += round;
      co_await asio::steady_timer(executor, std::chrono::milliseconds(100))
          .async_wait(asio::use_awaitable);
    }
  };
  auto send = [&]() -> asio::awaitable<std::optional<BodySent>> {
    Request request{.url = fixture_->https("/bytes?size=1000")};
    auto response = co_await own->send(std::move(request));
    if (!response) co_return std::nullopt;
    // The whole body arrives and waits while nobody asks for it.
    co_await asio::steady_timer(executor, std::chrono::milliseconds(300))
        .async_wait(asio::use_awaitable);
    co_await fill();
    SinkOptions options;
    options.give_up_after = std::chrono::milliseconds(100);
    auto sent = co_await response->send_body_to(near_end, options);
    co_return sent ? std::optional<BodySent>(*sent) : std::nullopt;
  };
  auto sending = asio::co_spawn(executor, send(), asio::use_future);
  // The body is waiting for the full socket by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  EXPECT_LT(cpu, 0.4) << "CPU seconds while the reader stayed full";
  // The reader reads: the junk, then the whole body.
  std::string received;
  std::array<char, 65536> piece;
  while (received.size() < filler + 1000) {
    std::error_code error;
    const std::size_t got = far_end.read_some(asio::buffer(piece), error);
    if (error) break;
    received.append(piece.data(), got);
  }
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->end, BodySent::End::whole);
  EXPECT_EQ(sent->bytes, 1000u);
  EXPECT_EQ(received.size(), filler + 1000);
}

// How many bytes the sending side of TCP connection `socket` has taken from its writers so far:
// those sent (each once) and those not sent yet, from one snapshot the kernel takes under the
// socket's lock. A reader on another thread moves the socket's counts on by itself (its reads
// open the window, and what was queued goes out), so separate reads would not add up. The
// counts are later fields of the kernel's tcp_info than glibc's copy of the structure has;
// fields are only ever added at its end.
std::uint64_t bytes_taken_by(int socket) {
  struct {
    tcp_info known;  // up to tcpi_total_retrans
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
    std::uint64_t delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
    std::uint32_t delivered, delivered_ce;
    std::uint64_t bytes_sent, bytes_retrans;
  } info{};
  static_assert(offsetof(decltype(info), notsent_bytes) == 144);
  static_assert(offsetof(decltype(info), bytes_sent) == 200);
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info)
    return 0;
  return info.bytes_sent - info.bytes_retrans + info.notsent_bytes;
}

// A body that arrives as fast as its loop takes it must not hold the loop: the loop's other
// work runs between bounded shares of it, as a fresh request's steps on the same loop must. The
// figure is the most the sink's socket took between two turns of a task that only yields, read
// on the loop's own thread: it follows from the order in which the loop runs its work, not from
// how fast anything is. Taking whatever was readable in one go, the loop sent megabytes between
// two turns.
TEST_F(HttpClientTest, AFastBodyLetsItsLoopRunOtherWorkBetweenShares) {
  constexpr std::size_t size = std::size_t{48} << 20;
  constexpr std::uint64_t most_between_turns = 1 << 20;
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"over TLS", fixture_->https("/bytes?size=" + std::to_string(size))},
      {"plain", fixture_->http("/bytes?size=" + std::to_string(size))},
  };
  auto executor = runtime_->executor(0);
  for (const Case& c : cases) {
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket far_end(executor);
    far_end.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket near_end = acceptor.accept();
    // The reader keeps up on a thread of its own, blocking, so the sink seldom finds its
    // socket full (a full socket is a turn of its own and would hide what is measured).
    std::atomic<std::size_t> received{0};
    std::jthread reader([fd = far_end.native_handle(), &received] {
      std::vector<char> piece(1 << 20);
      for (;;) {
        const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
        if (got <= 0) return;
        received += static_cast<std::size_t>(got);
      }
    });
    struct Outcome {
      std::optional<BodySent> sent;
      std::string failure;
      std::uint64_t most = 0;
      int turns = 0;
    };
    auto stream = [&]() -> asio::awaitable<Outcome> {
      Outcome out;
      Request request{.url = c.url};
      auto response = co_await profile_->send(std::move(request));
      if (!response) {
        out.failure = response.error().detailed();
        co_return out;
      }
      bool ended = false;
      auto send = [&]() -> asio::awaitable<void> {
        auto sent = co_await response->send_body_to(near_end);
        ended = true;
        if (sent) {
          out.sent = *sent;
        } else {
          out.failure = sent.error().detailed();
        }
      };
      auto other_work = [&]() -> asio::awaitable<void> {
        const int fd = near_end.native_handle();
        std::uint64_t last = bytes_taken_by(fd);
        while (!ended) {
          co_await asio::post(executor, asio::use_awaitable);
          const std::uint64_t now = bytes_taken_by(fd);
          out.most = std::max(out.most, now - last);
          last = now;
          ++out.turns;
        }
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (send() && other_work());
      co_return out;
    };
    Outcome out = run(stream());
    // Whatever happened, the reader sees the end.
    std::error_code ignored;
    near_end.shutdown(asio::socket_base::shutdown_send, ignored);
    reader.join();
    ASSERT_TRUE(out.sent) << c.name << ": " << out.failure;
    EXPECT_EQ(out.sent->end, BodySent::End::whole) << c.name;
    EXPECT_EQ(out.sent->bytes, size) << c.name;
    EXPECT_EQ(received.load(), size) << c.name;
    EXPECT_GT(out.turns, 0) << c.name;
    EXPECT_LE(out.most, most_between_turns) << c.name << ", " << out.turns << " turns";
  }
}

// The TCP connections this process holds a descriptor of, in any state (one shut down and
// closed at both ends as well), by descriptor and inode: a number closed and given out again
// names another socket.
std::set<std::pair<int, ino_t>> tcp_descriptors() {
  std::set<std::pair<int, ino_t>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int protocol = 0, listening = 0;
    socklen_t length = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
        protocol != IPPROTO_TCP) {
      continue;
    }
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening) {
      continue;
    }
    // The inode from the descriptor's link, not fstat: a loop thread may be closing this very
    // descriptor, and the link is read without touching it.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) {
      found.emplace(fd, std::stoull(target.substr(8)));
    }
  }
  return found;
}

// How many of this process's TCP descriptors were not among `before`.
int opened_since(const std::set<std::pair<int, ino_t>>& before) {
  int opened = 0;
  for (const auto& socket : tcp_descriptors()) opened += !before.contains(socket);
  return opened;
}

// libcurl can hand a connection that has just come back to its pool to a transfer it starts in
// the same pass (one added a moment before); the finished transfer's connection is then in use,
// and must not be noted idle, where trimming would shut it down under the live transfer.
TEST_F(HttpClientTest, AConnectionTakenInTheSamePassIsNotNotedIdle) {
  asio::io_context context;
  std::vector<CURL*> finished;
  std::optional<detail::CurlLoop> loop;
  const std::string origin = "http://127.0.0.1:" + std::to_string(fixture_->http_port());
  loop.emplace(
      context,
      // As the profile's loops do: note the connection, then take the transfer out.
      [&](CURL* easy, CURLcode) {
        finished.push_back(easy);
        loop->note_idle(easy, origin);
        loop->remove(easy);
      },
      [] {}, [] {});
  auto collect = [](char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
  };
  auto easy_for = [&](const std::string& url, std::string& into) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &into);
    loop->adopt(easy);
    return easy;
  };
  auto run_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      context.run_one_for(std::chrono::milliseconds(50));
  };
  std::string first_body, second_body;
  CURL* first = easy_for(fixture_->http("/slow-body?ms=300"), first_body);
  ASSERT_EQ(loop->add(first), CURLM_OK);
  run_until([&] { return first_body.size() >= 1000; });
  ASSERT_EQ(first_body.size(), 1000u);
  // The rest of the first body waits in the kernel, unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The second answer takes a while, so that the second transfer is still live after the pass.
  CURL* second = easy_for(fixture_->http("/slow-head?ms=300"), second_body);
  ASSERT_EQ(loop->add(second), CURLM_OK);
  // The first transfer's socket is read before the second's start comes off the queue: libcurl
  // ends the first, and its pass over due timers starts the second on that connection.
  loop->read_again(first);
  ASSERT_EQ(finished, std::vector<CURL*>{first});
  EXPECT_EQ(first_body.size(), 2000u);
  EXPECT_EQ(loop->idle_count(), 0) << "the second transfer's connection was noted idle";
  run_until([&] { return finished.size() == 2; });
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(second_body, "slow head");
  long connects = -1;
  curl_easy_getinfo(second, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0) << "the second transfer did not take the first one's connection";
  // Once it is done, its connection is idle.
  EXPECT_EQ(loop->idle_count(), 1);
  loop.reset();
  for (CURL* easy : {first, second}) curl_easy_cleanup(easy);
}

// Ending an idle connection shuts its socket down, and libcurl lets go of a dead connection
// only when it looks at its pool: as it sets up a connection, and then at most once a second.
// The loop has it look, so the descriptors go although the loop sets up nothing more, both
// when libcurl's last look was long enough ago and when it was a moment before the end (it
// would skip a look right after). The connection not ended stays libcurl's and serves the next
// request.
TEST_F(HttpClientTest, EndedIdleConnectionsGiveBackTheirDescriptorsOnAQuietLoop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ended_after;  // since the connections were set up
  };
  for (const Case& c : {Case{"over a second after libcurl looked", std::chrono::milliseconds(1200)},
                        Case{"a moment after libcurl looked", std::chrono::milliseconds(0)}}) {
    asio::io_context context;
    std::vector<CURL*> easies;
    int finished = 0;
    std::optional<detail::CurlLoop> loop;
    const std::string origin = "http://127.0.0.1:" + std::to_string(fixture_->http_port());
    loop.emplace(
        context,
        [&](CURL* easy, CURLcode code) {
          if (code == CURLE_OK) loop->note_idle(easy, origin);
          loop->remove(easy);
          ++finished;
        },
        [] {}, [] {});
    auto collect = [](char* data, std::size_t size, std::size_t count, void* into) {
      static_cast<std::string*>(into)->append(data, size * count);
      return size * count;
    };
    std::vector<std::unique_ptr<std::string>> bodies;
    auto start = [&](const std::string& url) {
      CURL* easy = curl_easy_init();
      bodies.push_back(std::make_unique<std::string>());
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +collect);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, bodies.back().get());
      loop->adopt(easy);
      easies.push_back(easy);
      return loop->add(easy) == CURLM_OK;
    };
    // The loop may run out of work while the test waits.
    auto run_until = [&](auto done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (context.stopped()) context.restart();
        context.run_one_for(std::chrono::milliseconds(50));
      }
    };
    const auto before = tcp_descriptors();
    // Three at once: three connections, idle once they are over.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(start(fixture_->http("/slow-head?ms=200")));
    const auto set_up = std::chrono::steady_clock::now();
    run_until([&] { return finished == 3; });
    ASSERT_EQ(finished, 3) << c.name;
    ASSERT_EQ(loop->idle_count(), 3) << c.name;
    ASSERT_EQ(opened_since(before), 3) << c.name;
    run_until([&] { return std::chrono::steady_clock::now() - set_up >= c.ended_after; });
    ASSERT_EQ(loop->end_idle(2, std::chrono::steady_clock::duration::zero()), 2) << c.name;
    run_until([&] { return opened_since(before) <= 1; });
    EXPECT_EQ(opened_since(before), 1)
        << c.name << ": the ended connections still hold their descriptors";
    EXPECT_EQ(loop->ended_count(), 0) << c.name;
    ASSERT_TRUE(start(fixture_->http("/echo")));
    run_until([&] { return finished == 4; });
    json echo = json::parse(*bodies.back(), nullptr, false);
    ASSERT_TRUE(echo.is_object()) << c.name << ": " << *bodies.back();
    EXPECT_GE(echo["connection_requests"], 2) << c.name << ": the kept connection was closed";
    loop.reset();
    for (CURL* easy : easies) curl_easy_cleanup(easy);
  }
}

TEST_F(HttpClientTest, AReaderThatStopsAskingHoldsTheSenderBack) {
  constexpr long size = 40L << 20;
  struct Outcome {
    long total = -1;
    long streamed_while_stalled = -1;
  };
  auto stall = [](ClientProfile& profile, std::string url,
                  std::string stats_url) -> asio::awaitable<Outcome> {
    Outcome out;
    Request request{.url = std::move(url)};
    auto response = co_await profile.send(std::move(request));
    if (!response) co_return out;
    auto first = co_await response->next_chunk();
    if (!first || !*first) co_return out;
    long received = static_cast<long>((*first)->size());
    // Nobody asks for a chunk for a while: the body must stay with the sender (and the
    // kernel's socket buffers), not pile up in this process.
    co_await asio::steady_timer(co_await asio::this_coro::executor, std::chrono::milliseconds(600))
        .async_wait(asio::use_awaitable);
    // What the sender managed to send meanwhile, asked before the reader goes on.
    Request stats_request{.url = std::move(stats_url)};
    Fetched stats = co_await fetch(*profile_, std::move(stats_request));
    out.streamed_while_stalled = json::parse(stats.body, nullptr, false).value("streamed", -1L);
    auto rest = co_await response->read_to_end();
    if (!rest) co_return out;
    out.total = received + static_cast<long>(rest->size());
    co_return out;
  };
  auto own = build_client(true);
  Outcome outcome = run(stall(*own, fixture_->https("/stream?size=" + std::to_string(size)),
                              fixture_->https("/stats")));
  EXPECT_EQ(outcome.total, size);
  EXPECT_GE(outcome.streamed_while_stalled, 0);
  EXPECT_LT(outcome.streamed_while_stalled, size / 2)
      << "the transfer kept reading while nobody asked for a chunk";
}

TEST_F(HttpClientTest, ReadResponsesReuseTheConnectionAbandonedOnesDoNot) {
  auto own = build_client(true);
  auto first = get(*own, Request{.url = fixture_->https("/echo")});
  json second = echo_of(get(*own, Request{.url = fixture_->https("/echo")}));
  EXPECT_EQ(second["connection_requests"], 2) << "a read-out response returns its connection";

  auto abandon = [&]() -> asio::awaitable<bool> {
    Request request{.url = fixture_->https("/bytes?size=20000000")};
    auto response = co_await own->send(std::move(request));
    if (!response) co_return false;
    auto chunk = co_await response->next_chunk();
    co_return chunk&&* chunk && !(*chunk)->empty();
  };
  EXPECT_TRUE(run(abandon()));
  json after = echo_of(get(*own, Request{.url = fixture_->https("/echo")}));
  EXPECT_EQ(after["connection_requests"], 1) << "the abandoned transfer's connection was reused";
}

TEST_F(HttpClientTest, ALoopBusyWithManyTransfersStillReusesItsIdleConnection) {
  // More transfers in flight on one loop than it keeps idle connections, as when many streams
  // are paused behind slow readers: a finished request's connection must still be kept for the
  // next one instead of being closed because the busy ones fill the pool.
  constexpr long busy = detail::idle_connections_per_profile + 8;
  auto own = build_client(true);
  const long before = requests_seen();
  std::vector<std::future<Fetched>> waiting;
  for (long i = 0; i < busy; ++i) {
    waiting.push_back(asio::co_spawn(
        runtime_->executor(0), fetch(*own, Request{.url = fixture_->https("/slow-head?ms=6000")}),
        asio::use_future));
  }
  // Every busy transfer must hold its connection before the two requests go out: a late one
  // would take the idle connection itself. Each look at the statistics counts itself.
  long looks = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (requests_seen() < before + busy + looks && std::chrono::steady_clock::now() < deadline) {
    ++looks;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(requests_seen(), before + busy + looks + 1) << "the busy transfers did not all start";
  auto first = get(*own, Request{.url = fixture_->https("/echo")});
  json second = echo_of(get(*own, Request{.url = fixture_->https("/echo")}));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second["connection_requests"], 2) << "the first request's connection was closed";
  for (auto& held : waiting) EXPECT_EQ(held.get().body, "slow head");
}

// This process's established TCP connections to `port` on loopback (not those it has shut
// down and not yet closed).
int connections_towards(int port) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    tcp_info info{};
    socklen_t info_length = sizeof info;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0 &&
        info.tcpi_state == TCP_ESTABLISHED) {
      ++count;
    }
  }
  return count;
}

// Each loop pools its own connections; a request that would open a new one on its loop is
// told where an idle one waits, and reuses it there.
TEST_F(HttpClientTest, AnIdleConnectionOnAnotherLoopIsFoundAndReusedThere) {
  auto own = build_client(true);
  const std::string url = fixture_->https("/echo");
  ASSERT_EQ(run(fetch(*own, Request{.url = url}), 0).status, 200);
  // Loop 0 holds it: loop 1 is sent there.
  auto there = own->loop_holding_idle_connection(url, runtime_->executor(1));
  ASSERT_TRUE(there);
  EXPECT_EQ(detail::io_context_of(*there), &runtime_->context(0));
  // It counts as taken: a second request at the same moment would not find it too, on either
  // loop.
  EXPECT_FALSE(own->loop_holding_idle_connection(url, runtime_->executor(1)));
  EXPECT_FALSE(own->loop_holding_idle_connection(url, runtime_->executor(0)));
  json second =
      echo_of(asio::co_spawn(*there, fetch(*own, Request{.url = url}), asio::use_future).get());
  EXPECT_EQ(second["connection_requests"], 2);
  // Another origin (the plain HTTP port) has no idle connection anywhere, nor has a bad address.
  EXPECT_FALSE(own->loop_holding_idle_connection(fixture_->http("/echo"), runtime_->executor(1)));
  EXPECT_FALSE(own->loop_holding_idle_connection("not a url", runtime_->executor(1)));
  // Once loop 0 has reused it, its connection is idle again and can be found again; loop 0
  // itself needs to go nowhere else.
  EXPECT_FALSE(own->loop_holding_idle_connection(url, runtime_->executor(0)));
  ASSERT_EQ(run(fetch(*own, Request{.url = url}), 0).status, 200);
  EXPECT_TRUE(own->loop_holding_idle_connection(url, runtime_->executor(1)));
}

// However many requests ran at once on however many loops, the profile keeps few idle
// connections once they have been over for a moment, and keeps at least one for the next
// request.
TEST_F(HttpClientTest, AProfileKeepsAtMostItsLimitOfIdleConnectionsAcrossLoops) {
  auto own = build_client(true);
  const int port = fixture_->https_port();
  const int before = connections_towards(port);
  const auto descriptors_before = tcp_descriptors();
  std::vector<std::future<Fetched>> waiting;
  for (std::size_t loop = 0; loop < 2; ++loop) {
    for (int i = 0; i < 12; ++i) {
      waiting.push_back(asio::co_spawn(
          runtime_->executor(loop),
          fetch(*own, Request{.url = fixture_->https("/slow-head?ms=300")}), asio::use_future));
    }
  }
  for (auto& held : waiting) EXPECT_EQ(held.get().body, "slow head");
  // Connections that stay idle are trimmed to the limit after a short grace.
  int kept = connections_towards(port) - before;
  for (int i = 0; i < 100 && kept > detail::idle_connections_per_profile; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kept = connections_towards(port) - before;
  }
  EXPECT_LE(kept, detail::idle_connections_per_profile);
  EXPECT_GE(kept, 1);
  // The trimmed ones are closed too, not only shut down: nothing else happens on these loops
  // that would have libcurl look at its pool.
  int held = opened_since(descriptors_before);
  for (int i = 0; i < 100 && held > detail::idle_connections_per_profile; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = opened_since(descriptors_before);
  }
  EXPECT_LE(held, detail::idle_connections_per_profile) << "trimmed connections kept descriptors";
  const std::string url = fixture_->https("/echo");
  auto there = own->loop_holding_idle_connection(url, runtime_->executor(1));
  json next = echo_of(asio::co_spawn(there.value_or(runtime_->executor(1)),
                                     fetch(*own, Request{.url = url}), asio::use_future)
                          .get());
  EXPECT_GE(next["connection_requests"], 2) << "the next request opened a connection";
}

// The first value of each of `names` ("(none)" when absent), then the body.
asio::awaitable<std::vector<std::string>> fields_and_body(ClientProfile& profile, std::string url,
                                                          std::vector<std::string> names) {
  std::vector<std::string> out;
  // Named, not a temporary inside the co_await: GCC 12 destroys such a temporary twice.
  Request request{.url = std::move(url)};
  auto response = co_await profile.send(std::move(request));
  if (!response) {
    out.push_back("error: " + response.error().detailed());
    co_return out;
  }
  for (const std::string& name : names) out.emplace_back(response->header(name).value_or("(none)"));
  auto body = co_await response->read_to_end();
  out.push_back(body ? *body : "error: " + body.error().detailed());
  co_return out;
}

// Only an empty line ends a response head. A line of spaces or one that starts with a space or
// tab is an obsolete folding of the previous field, whose value it continues after one space.
TEST_F(HttpClientTest, FoldedAndBlankLookingHeadLinesDoNotEndTheHead) {
  struct Case {
    const char* name;
    const char* first;
  } cases[] = {
      {"spaces-line", "1"},
      {"folded", "1 continued"},
      {"tab-folded", "1 more"},
  };
  for (const Case& c : cases) {
    auto answer =
        run(fields_and_body(*profile_, fixture_->https(std::string("/raw-head?case=") + c.name),
                            {"X-A", "X-B", "Content-Length"}));
    EXPECT_EQ(answer, (std::vector<std::string>{c.first, "2", "2", "hi"})) << c.name;
  }
}

TEST_F(HttpClientTest, ErrorDescriptionsNameKindAddressAndCauses) {
  Error error{
      ErrorKind::connect, "https://h/x", {"Couldn't connect to server", "Failed\r\nto connect"}};
  EXPECT_EQ(error.detailed(),
            "error trying to connect for url (https://h/x), caused by: Couldn't connect to server "
            "-> Failed  to connect");
  EXPECT_EQ(error.one_line(), "error trying to connect for url (https://h/x): Failed  to connect");
  Error bare{ErrorKind::timeout, "", {}};
  EXPECT_EQ(bare.detailed(), "operation timed out");
  EXPECT_EQ(bare.one_line(), "operation timed out");
}

}  // namespace
}  // namespace zuno::http
