/*
 * Checks how the proxy turns the bytes of a client's request into a target it will fetch, or
 * refuses them. The text helpers and accept_request are called directly with tables of inputs,
 * while the head reader is a coroutine and runs through read_head, which plays scripted pieces and
 * a final error to it on an io_context of its own. The main table of heads is read twice, in whole
 * pieces and byte by byte, and both must give the same result. The acceptance tests fill in a
 * RequestHead by hand, so they do not depend on the reader.
 */
#include "proxy/request_head.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/build_settings.h"
#include "support/scripted_stream.h"

namespace zuno {
namespace {

using testing::ScriptedStream;

// A "%" without two hex digits after it stays as it is, and decoding goes on at the very next
// character: "%4%41" keeps "%4" and then still turns "%41" into "A". UTF-8 is repaired on the
// decoded bytes. E2 82 is the start of a valid sequence and becomes one U+FFFD, but 80 can never
// follow F0, so F0 80 80 80 becomes four.
TEST(PercentDecode, DecodesEscapesAndPlusKeepsStrayPercentAndRepairsUtf8) {
  struct Case {
    std::string input;
    // A std::string, as one expected value is a single NUL byte, which a C string would read as
    // empty.
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%41%62", "Ab"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"x%4", "x%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},  // one maximal ill-formed subpart
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%F0%80%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%00", std::string(1, '\0')},
      {"%2b%2F%3a", "+/:"},
      {"%g1", "%g1"},
      {"%1g", "%1g"},
      {"\xC3\xA9+", "\xC3\xA9 "},  // raw UTF-8 passes through
      {"a%20b+c%2", "a b c%2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.input), c.expected) << "input: " << c.input;
  }
}

// The line is split at runs of Unicode white space, and the value runs from the first "url=" in
// the second field to a raw "&" or the field's end. An empty value, a missing "url=" and a missing
// field all give the same empty string, so a caller cannot tell them apart.
TEST(ExtractTarget, TakesTheDecodedUrlValueOfTheSecondField) {
  struct Case {
    std::string request_line;
    std::string expected;
  };
  const Case cases[] = {
      {"GET /?url=https%3A%2F%2Fs.test%2Fmedia%2Fa.mp4&t=5 HTTP/1.1\r\n",
       "https://s.test/media/a.mp4"},
      {"GET /play/url=https%3A%2F%2Fs.test%2Fa HTTP/1.1\r\n", "https://s.test/a"},
      {"GET /?xurl=abc HTTP/1.1", "abc"},                             // plain substring match
      {"GET /?a=1&url=x%20y&url=z HTTP/1.1", "x y"},                  // the first "url=" wins
      {"GET /?url=https://s.test/a&b HTTP/1.1", "https://s.test/a"},  // raw "&" cuts it short
      {"GET /?url= HTTP/1.1", ""},
      {"GET /?URL=abc HTTP/1.1", ""},  // case-sensitive
      {"GET /?u=abc HTTP/1.1", ""},
      {"GET", ""},  // no second field
      {"", ""},
      {"   GET    /?url=a    HTTP/1.1   ", "a"},  // runs of white space
      {"GET\t/?url=a\tHTTP/1.1", "a"},
      {"GET\xC2\xA0/?url=a\xE3\x80\x80HTTP/1.1", "a"},        // U+00A0, U+3000 split too
      {"GET /?url=a\xE2\x80\x8B HTTP/1.1", "a\xE2\x80\x8B"},  // U+200B does not
      {"GET /?url=%FF", "\xEF\xBF\xBD"},
      {"url=a /?url=b", "b"},  // the method is not looked at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_target(c.request_line), c.expected) << "line: " << c.request_line;
  }
}

// An empty head is a valid outcome, so finished is what tells it from a coroutine that never came
// to its end.
struct Read {
  bool finished = false;
  std::optional<RequestHead> head;
  int reads = 0;
};

// The final error is what the stream reports once the pieces are used up; end of file stands for a
// client that closed in the ordinary way.
Read read_head(std::deque<std::string> pieces, std::error_code final_error = asio::error::eof) {
  asio::io_context context;
  ScriptedStream stream(context.get_executor(), std::move(pieces), final_error);
  Read result;
  // The coroutine refers to the locals of this function, which is sound because run() below is
  // called before any of them goes out of scope.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        LineReader<ScriptedStream> reader(stream, max_request_head_size);
        result.head = co_await read_request_head(reader);
        result.finished = true;
      },
      [](std::exception_ptr error) {
        // Rethrowing lets an exception from the coroutine leave context.run() and fail the test;
        // otherwise it would be lost and show up only as an unfinished read.
        if (error) std::rethrow_exception(error);
      });
  // Returns when no work is left, so a reader stuck without a pending read shows as finished still
  // being false instead of hanging the test.
  context.run();
  result.reads = stream.reads();
  return result;
}

// Each piece byte by byte as well, so no case depends on where reads happen to split.
std::deque<std::string> bytewise(const std::deque<std::string>& pieces) {
  std::deque<std::string> out;
  for (const auto& piece : pieces) {
    // An empty script stays empty, so the case with nothing at all is the same in both rounds.
    for (char c : piece) out.emplace_back(1, c);
  }
  return out;
}

// The name is matched in any case and white space before it is dropped, yet "range :" with a space
// before the colon is not taken. No Range line and an empty one differ: nothing against "". A
// header line that is not valid UTF-8 ends the head without spoiling it, so a range before it is
// kept and one after it is never seen; in the request line the same fault leaves no head at all.
TEST(ReadRequestHead, ReadsTheRequestLineAndTheLastRangeLine) {
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    std::optional<std::string> request_line;  // nothing: no head at all
    std::optional<std::string> range;
  };
  const std::string line = "GET /?url=x HTTP/1.1\r\n";
  const Case cases[] = {
      {"plain", {line + "Host: a\r\nRange: bytes=0-\r\n\r\n"}, line, "bytes=0-"},
      {"upper case, no space", {line + "RANGE:bytes=100-\r\n\r\n"}, line, "bytes=100-"},
      {"space before colon", {line + "range : bytes=0-\r\n\r\n"}, line, std::nullopt},
      {"last line wins", {line + "Range: bytes=1-\r\nrAnGe: bytes=2-\r\n\r\n"}, line, "bytes=2-"},
      {"empty value", {line + "Range:\r\n\r\n"}, line, ""},
      {"white space value", {line + "Range: \t \xC2\xA0\r\n\r\n"}, line, ""},
      {"value trimmed, inside kept",
       {line + "  Range:  bytes=0-1, 5-6 \r\n\r\n"},
       line,
       "bytes=0-1, 5-6"},
      {"longer name", {line + "Ranges: bytes=0-\r\nX-Range: 1\r\n\r\n"}, line, std::nullopt},
      {"line without colon ignored", {line + "Range bytes\r\nRange: b=1-\r\n\r\n"}, line, "b=1-"},
      {"bare LF line ends", {"GET /?url=x\nRange: b=3-\n\nRange: b=9-\n"}, "GET /?url=x\n", "b=3-"},
      {"blank line of white space ends the head",
       {line + " \t\r\n" + "Range: b=1-\r\n"},
       line,
       std::nullopt},
      {"header after the blank line unseen", {line + "\r\nRange: b=1-\r\n"}, line, std::nullopt},
      {"stream ends before the blank line", {line + "Range: b=5-\r\n"}, line, "b=5-"},
      {"last header without LF", {line + "Range: b=6-"}, line, "b=6-"},
      {"request line without LF", {"GET /?url=x HTTP/1.1"}, "GET /?url=x HTTP/1.1", std::nullopt},
      {"invalid UTF-8 header ends the head",
       {line + "X: \xFF\r\nRange: b=1-\r\n\r\n"},
       line,
       std::nullopt},
      {"invalid UTF-8 after the range", {line + "Range: b=1-\r\nX: \xC3\r\n\r\n"}, line, "b=1-"},
      {"non-ASCII UTF-8 is fine", {line + "X: \xC3\xA9\r\nRange: b=1-\r\n\r\n"}, line, "b=1-"},
      {"nothing at all", {}, std::nullopt, std::nullopt},
      {"invalid UTF-8 request line", {"GET /\xFF HTTP/1.1\r\n\r\n"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      Read read = read_head(split ? bytewise(c.pieces) : c.pieces);
      ASSERT_TRUE(read.finished) << c.name;
      ASSERT_EQ(read.head.has_value(), c.request_line.has_value()) << c.name << " split " << split;
      if (!read.head) continue;
      // The request line is kept with its own line end, "\r\n" or a bare "\n", and whoever parses
      // it has to allow for that.
      EXPECT_EQ(read.head->request_line, *c.request_line) << c.name;
      EXPECT_EQ(read.head->range, c.range) << c.name << " split " << split;
      EXPECT_FALSE(read.head->oversized) << c.name;
    }
  }
}

// A reset is stricter than end of file: a request line cut off by end of file still counts as a
// head in the table above, one cut off by a reset does not.
TEST(ReadRequestHead, TransportErrors) {
  const std::string line = "GET /?url=x HTTP/1.1\r\n";
  // Before any byte: no head, nothing to answer.
  EXPECT_FALSE(read_head({}, asio::error::connection_reset).head);
  // Part way through the request line: no head either.
  EXPECT_FALSE(read_head({"GET /?url"}, asio::error::connection_reset).head);
  // In the header lines: the head ends there and keeps what came before.
  Read read = read_head({line + "Range: b=1-\r\nRan"}, asio::error::connection_reset);
  ASSERT_TRUE(read.head);
  EXPECT_EQ(read.head->request_line, line);
  EXPECT_EQ(read.head->range, "b=1-");
}

TEST(ReadRequestHead, StopsReadingAtTheBlankLine) {
  // The bytes behind the head (a body, a second request) are never asked for.
  Read read = read_head({"GET /?url=x HTTP/1.1\r\n\r\n", "POST body", "more"});
  ASSERT_TRUE(read.head);
  // The first piece already ends with the blank line. A second read would take bytes that are not
  // part of the head, and on a live connection could wait for a client that has nothing more to
  // send.
  EXPECT_EQ(read.reads, 1);
}

// Unlike Range, where the last line wins, every value is kept in order, because accept_request
// refuses a request if any one of them is wrong. Names must match as a whole, so "Original" and
// "X-Host" are left out. "ORIGIN : b" does count, though Range with a space before its colon does
// not.
TEST(ReadRequestHead, CollectsOriginAndHostValues) {
  Read read =
      read_head({"GET /?url=x HTTP/1.1\r\nHost: 127.0.0.1:5\r\nOrigin:  a \r\n"
                 "ORIGIN : b\r\nhost:c\r\nOriginal: d\r\nX-Host: e\r\n\r\n"});
  ASSERT_TRUE(read.head);
  EXPECT_EQ(read.head->origins, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read.head->hosts, (std::vector<std::string>{"127.0.0.1:5", "c"}));
}

// Going over the limit still yields a head, marked oversized, even when the request line never
// ended, so the caller has something to refuse.
TEST(ReadRequestHead, MarksHeadsOverTheLimitAndStopsReading) {
  const std::string line = "GET /?url=x HTTP/1.1\r\n";
  auto filler = [](std::size_t size) {
    // Header lines of 100 bytes each, then one shorter line to reach `size` exactly.
    std::string text;
    while (text.size() + 100 <= size) text += "X-Fill: " + std::string(90, 'f') + "\r\n";
    // "X:" and the line end take 4 bytes, so what remains must be 0 or at least 4; the subtraction
    // is unsigned and would wrap for 1 to 3.
    if (text.size() < size) text += "X:" + std::string(size - text.size() - 4, 'f') + "\r\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool oversized;
  };
  // The closing blank line counts towards the limit: 22 bytes of request line, the limit less 24
  // of filler and 2 more make the limit exactly. Filling up to the limit less 23 instead makes it
  // one byte too long.
  const Case cases[] = {
      {"exactly at the limit", line + filler(max_request_head_size - line.size() - 2) + "\r\n",
       false},
      {"one byte over", line + filler(max_request_head_size - line.size() - 1) + "\r\n", true},
      {"request line without end", "GET /" + std::string(max_request_head_size, 'a'), true},
      {"one endless header line", line + "Range: " + std::string(1 << 20, 'r'), true},
  };
  for (const Case& c : cases) {
    Read read = read_head({c.bytes});
    ASSERT_TRUE(read.head) << c.name;
    // The bound on reads that follows is the whole buffers in the limit, plus one for the
    // rounded-down division and one for the buffer that crosses it.
    EXPECT_EQ(read.head->oversized, c.oversized) << c.name;
    // Nothing past the limit is read from the peer: at most one buffer beyond it.
    EXPECT_LE(read.reads, static_cast<int>(max_request_head_size / proxy_read_buffer_size) + 2)
        << c.name;
  }
}

TEST(AcceptRequest, ChecksTargetHostAndOrigin) {
  const std::string origin = "https://s.test";
  // The macro is joined to its neighbours by the preprocessor, so it has to be a string literal.
  const std::string dev_origin = "http://" ZUNO_DEV_SERVER_HOST ":1420";
  const std::string good = "GET /?url=https%3A%2F%2Fs.test%2Fv.mp4 HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string request_line;
    std::vector<std::string> hosts;
    // As with hosts, none at all passes and one bad value is enough to refuse. The match is exact,
    // so a trailing slash fails, and the media service's own origin is no more welcome than a
    // stranger's.
    std::vector<std::string> origins;
    bool accepted;
    // The accepted Origin as it was sent, or nothing if the request had none.
    std::optional<std::string> allowed_origin;
  };
  const Case cases[] = {
      {"plain", good, {}, {}, true, std::nullopt},
      {"own host", good, {"127.0.0.1:4000"}, {}, true, std::nullopt},
      {"host by name", good, {"localhost:4000"}, {}, false, std::nullopt},
      {"rebound name", good, {"evil.test:4000"}, {}, false, std::nullopt},
      {"other port", good, {"127.0.0.1:4001"}, {}, false, std::nullopt},
      {"no port", good, {"127.0.0.1"}, {}, false, std::nullopt},
      {"empty host", good, {""}, {}, false, std::nullopt},
      {"one bad host of two", good, {"127.0.0.1:4000", "evil.test"}, {}, false, std::nullopt},
      {"app origin", good, {"127.0.0.1:4000"}, {dev_origin}, true, dev_origin},
      {"packaged origin", good, {}, {"zuno://localhost"}, true, "zuno://localhost"},
      {"foreign origin", good, {}, {"https://evil.test"}, false, std::nullopt},
      {"opaque origin", good, {}, {"null"}, false, std::nullopt},
      {"service origin itself", good, {}, {origin}, false, std::nullopt},
      {"origin with path", good, {}, {dev_origin + "/"}, false, std::nullopt},
      {"one bad origin of two", good, {}, {dev_origin, "https://evil.test"}, false, std::nullopt},
      {"bare origin", "GET /?url=https%3A%2F%2Fs.test HTTP/1.1", {}, {}, false, std::nullopt},
      {"origin and slash",
       "GET /?url=https%3A%2F%2Fs.test%2F HTTP/1.1",
       {},
       {},
       true,
       std::nullopt},
      {"plain http", "GET /?url=http%3A%2F%2Fs.test%2Fa HTTP/1.1", {}, {}, false, std::nullopt},
      {"capital scheme",
       "GET /?url=HTTPS%3A%2F%2Fs.test%2Fa HTTP/1.1",
       {},
       {},
       false,
       std::nullopt},
      {"port added",
       "GET /?url=https%3A%2F%2Fs.test%3A443%2Fa HTTP/1.1",
       {},
       {},
       false,
       std::nullopt},
      {"longer host",
       "GET /?url=https%3A%2F%2Fs.test.evil%2Fa HTTP/1.1",
       {},
       {},
       false,
       std::nullopt},
      {"userinfo trick",
       "GET /?url=https%3A%2F%2Fs.test%40evil.test%2Fa HTTP/1.1",
       {},
       {},
       false,
       std::nullopt},
      {"no url", "GET /v.mp4 HTTP/1.1", {}, {}, false, std::nullopt},
      {"no target", "GET", {}, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    RequestHead head;
    head.request_line = c.request_line;
    head.range = "bytes=0-";
    head.hosts = c.hosts;
    head.origins = c.origins;
    auto request = accept_request(head, origin, 4000);
    ASSERT_EQ(request.has_value(), c.accepted) << c.name;
    if (!request) continue;
    EXPECT_EQ(request->range, "bytes=0-") << c.name;
    EXPECT_EQ(request->allowed_origin, c.allowed_origin) << c.name;
    EXPECT_TRUE(request->target.starts_with(origin + "/")) << c.name;
  }

  RequestHead oversized;
  // A request line that is otherwise accepted, with no hosts or origins to object to, so only the
  // oversized mark can cause the refusal.
  oversized.request_line = good;
  oversized.oversized = true;
  EXPECT_FALSE(accept_request(oversized, origin, 4000));
}

// What is fetched is the parser's output, not the client's text. "%252e%252E" decodes once to
// "%2e%2E", which the parser treats as "..", so the path climbs to the root and no further, and
// the fragment is dropped. Backslashes become slashes but stay in the path, so "evil.test" does
// not become the host, and tabs are removed.
TEST(AcceptRequest, TargetIsTheUrlParsersSerialisation) {
  const std::string origin = "https://s.test";
  struct Case {
    std::string url_value;  // as it stands in the request line
    std::string target;
  };
  const Case cases[] = {
      {"https%3A%2F%2Fs.test%2Fa+b", "https://s.test/a%20b"},
      {"https%3A%2F%2Fs.test%2Fa%20b%2Fc%2Bd", "https://s.test/a%20b/c+d"},
      {"https%3A%2F%2Fs.test%2F%C3%A9%3Fq%3D%D0%BF+x", "https://s.test/%C3%A9?q=%D0%BF%20x"},
      {"https%3A%2F%2Fs.test%2Fx%2F..%2F%252e%252E%2Fv.mp4%23t%3D10", "https://s.test/v.mp4"},
      {"https%3A%2F%2Fs.test%2F%5C%5Cevil.test%2Fv", "https://s.test///evil.test/v"},
      {"https%3A%2F%2Fs.test%2F%0960%09", "https://s.test/60"},
  };
  for (const Case& c : cases) {
    RequestHead head;
    head.request_line = "GET /?url=" + c.url_value + " HTTP/1.1";
    auto request = accept_request(head, origin, 4000);
    ASSERT_TRUE(request) << c.url_value;
    EXPECT_EQ(request->target, c.target) << c.url_value;
  }
}

TEST(FixedResponses, AreTheExactBytes) {
  // 26 bytes of status line, 19 of Content-Length and 2 for the blank line make 47. The zero
  // length tells the client that no body follows, so it need not wait for the connection to close.
  EXPECT_EQ(bad_request_response.size(), 47u);
  EXPECT_EQ(bad_request_response, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace zuno
