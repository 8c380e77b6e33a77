/*
 * Pins the exact text that opens an HTTP/1.1 response: the reason phrase for a status, the
 * composed head and the fixed 502 answer. Whole strings are compared, so header order, letter case
 * and line endings all count. The heads for 206, 299 and 416 repeat phrases from the first table,
 * so both tables change together.
 */
#include "proxy/response_head.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

TEST(ReasonPhrase, RegisteredPhrasesAndOkForTheRest) {
  struct Case {
    unsigned status;
    std::string_view phrase;
  };
  // Statuses such as 299, 306 and 418, and numbers such as 0 and 999, fall back to OK, so their
  // status lines still carry a phrase.
  const Case cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {206, "Partial Content"},
      {226, "IM Used"},
      {299, "OK"},
      {304, "Not Modified"},
      {306, "OK"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {416, "Range Not Satisfiable"},
      {418, "OK"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {451, "Unavailable For Legal Reasons"},
      {499, "OK"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {509, "OK"},
      {511, "Network Authentication Required"},
      {0, "OK"},
      {999, "OK"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

TEST(ComposeResponseHead, StatusLineFixedLinesAndCheckedCopies) {
  using Copied = std::array<std::optional<std::string_view>, 4>;
  struct Case {
    const char* name;
    unsigned status;
    std::optional<std::string_view> origin;
    // The place in the array picks the header name; nullopt leaves the line out, while an empty
    // string keeps a line without a value.
    Copied copied;
    std::string expected;
  };
  // A value with a refused byte loses its whole line. Copied as it stands, the CRLF in the
  // content-length case would start a header of its own, X.
  const Case cases[] = {
      {"206 with three headers",
       206,
       std::nullopt,
       {std::nullopt, "100", "bytes 0-99/1000", "bytes"},
       "HTTP/1.1 206 Partial Content\r\nConnection: close\r\ncontent-length: 100\r\n"
       "content-range: bytes 0-99/1000\r\naccept-ranges: bytes\r\n\r\n"},
      {"all four in order, with the app origin",
       200,
       "http://localhost:1420",
       {"video/mp4", "5", "bytes 0-4/5", "bytes"},
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: http://localhost:1420\r\n"
       "Connection: close\r\ncontent-type: video/mp4\r\ncontent-length: 5\r\n"
       "content-range: bytes 0-4/5\r\naccept-ranges: bytes\r\n\r\n"},
      {"none", 299, std::nullopt, {}, "HTTP/1.1 299 OK\r\nConnection: close\r\n\r\n"},
      {"non-ASCII and control bytes left out",
       416,
       std::nullopt,
       {"video/mp4; name=\xC3\xA9", "1\r\nX: y", "bytes */9", std::nullopt},
       "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\ncontent-range: bytes */9\r\n"
       "\r\n"},
      {"tab and empty values kept",
       200,
       std::nullopt,
       {"a\tb", "", std::nullopt, std::nullopt},
       "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: a\tb\r\ncontent-length: \r\n\r\n"},
      {"DEL is not visible",
       200,
       std::nullopt,
       {"a\x7F", {}, {}, {}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compose_response_head(c.status, c.origin, c.copied), c.expected) << c.name;
  }
}

TEST(FixedResponses, BadGatewayIsTheExactBytes) {
  // 24 characters of status line, 17 of Content-Length and three CRLF pairs: 24 + 17 + 6 = 47.
  EXPECT_EQ(bad_gateway_response.size(), 47u);
  EXPECT_EQ(bad_gateway_response, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace zuno
