#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "http/http_method.h"
#include "http/idle_connections.h"
#include "http/multipart.h"
#include "http/proxy_environment.h"
#include "http/transfer.h"

namespace zuno {
namespace {

TEST(ParseMethod, UpperCasesWithUnicodeRulesThenAcceptsOnlyTokens) {
  struct Case {
    const char* text;
    const char* method;  // nullptr: invalid
  };
  const Case cases[] = {
      {"get", "GET"},
      {"Patch", "PATCH"},
      {"DELETE", "DELETE"},
      {"propfind", "PROPFIND"},
      {"x-custom.1", "X-CUSTOM.1"},
      {"!#$%&'*+-.^_`|~09", "!#$%&'*+-.^_`|~09"},
      {"po\xC5\xBFt", "POST"},     // long s
      {"l\xC4\xB1nk", "LINK"},     // dotless i
      {"pa\xC3\x9F", "PASS"},      // sharp s becomes two letters
      {"\xEF\xAC\x81nd", "FIND"},  // fi ligature
      {"\xEF\xAC\x84y", "FFLY"},   // ffl ligature
      {"\xEF\xAC\x86op", "STOP"},  // st ligature
      {"\xEF\xAC\x85", "ST"},      // long s t ligature
      {"", nullptr},
      {" GET", nullptr},
      {"GET ", nullptr},
      {"GE T", nullptr},
      {"GET\t", nullptr},
      {"GET\r\n", nullptr},
      {"G(ET", nullptr},
      {"G\"ET", nullptr},
      {"G/ET", nullptr},
      {"\xC3\xA9t", nullptr},                 // é stays outside ASCII
      {"\xD0\xB3\xD0\xB5\xD1\x82", nullptr},  // Cyrillic
      {"\xE2\x84\xAA", nullptr},              // Kelvin sign is its own upper case
      {"\xC4\xB0", nullptr},                  // dotted capital I
  };
  for (const Case& c : cases) {
    auto method = parse_method(c.text);
    if (c.method) {
      ASSERT_TRUE(method) << c.text;
      EXPECT_EQ(*method, c.method);
    } else {
      EXPECT_FALSE(method) << c.text << " gave " << method.value_or("");
    }
  }
}

TEST(QuoteFilename, EscapesQuotesAndBackslashesAndEncodesLineBreaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"\\\"", "\\\\\\\""},
      {"line\r\nContent-Type: text/html", "line%0D%0AContent-Type: text/html"},
      {"lf\nonly", "lf%0Aonly"},
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt"},
      {"100%.txt", "100%.txt"},
      {"", ""},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(http::quote_filename(name), quoted) << name;
}

TEST(IsMediaType, AcceptsTypeSlashSubtypeWithParameters) {
  const std::pair<const char*, bool> cases[] = {
      {"text/plain", true},
      {"image/png", true},
      {"application/vnd.api+json", true},
      {"text/plain; charset=utf-8", true},
      {"text/plain;charset=\"utf-8\"", true},
      {"multipart/form-data; boundary=\"a b\"; x=y", true},
      {"text/plain ;charset=utf-8", true},
      {"text/plain;", true},
      {"", false},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text /plain", false},
      {"text/plain charset", false},
      {"text/plain; charset", false},
      {"text/plain; charset=", false},
      {"text/plain; charset=\"open", false},
      {"text/plain\r\nX-Injected: 1", false},
      {"text/plain\n", false},
      {"text/pl\xC3\xA4in", false},
      {"te(xt/plain", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(http::is_media_type(text), valid) << text;
}

// The body as libcurl's read callback takes it: `piece` bytes at a time from `offset` on.
std::string read_form(const http::FormBody& body, std::size_t piece, std::uint64_t offset = 0) {
  std::string out;
  std::string buffer(piece, '\0');
  while (std::size_t count = body.read(offset, buffer.data(), piece)) {
    out.append(buffer, 0, count);
    offset += count;
  }
  return out;
}

TEST(FormBody, OneFilePartFramedByTheBoundaryReadInAnyPieces) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0x00, 0xFF, '\r', '\n'});
  http::FilePart part{"a\"b.bin", std::string("image/png"), bytes};
  const std::string head =
      "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.bin\"\r\n"
      "Content-Type: image/png\r\n\r\n";
  const std::string expected = head + std::string("\0\xFF\r\n", 4) + "\r\n--BOUND--\r\n";
  EXPECT_EQ(http::multipart_head(part, "BOUND"), head);
  EXPECT_EQ(http::multipart_tail("BOUND"), "\r\n--BOUND--\r\n");

  http::FormBody body(part, "BOUND");
  EXPECT_EQ(bytes.use_count(), 3) << "the form reads the caller's bytes, not a copy of them";
  ASSERT_EQ(body.size(), expected.size());
  // Pieces that end inside the head, across the head and the bytes, and across all three.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, head.size() + 2,
                            expected.size(), std::size_t{65536}})
    EXPECT_EQ(read_form(body, piece), expected) << piece;
  // A rewind to any offset reads on from there; at or past the end there is nothing.
  for (std::uint64_t offset = 0; offset <= expected.size() + 1; ++offset) {
    EXPECT_EQ(read_form(body, 5, offset),
              offset < expected.size() ? expected.substr(offset) : std::string())
        << offset;
  }

  part.content_type.reset();
  part.bytes = nullptr;
  EXPECT_EQ(read_form(http::FormBody(part, "B"), 4),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.bin\"\r\n\r\n"
            "\r\n--B--\r\n");
  EXPECT_NE(http::new_boundary(), http::new_boundary());
}

// Whatever the caller passes, the block has exactly its own lines: a media type that is not one
// (a line break in it, say) is left out rather than written.
TEST(MultipartHead, NeitherTheFileNameNorTheMediaTypeAddsALine) {
  struct Case {
    const char* filename;
    std::optional<std::string> content_type;
    const char* content_type_line;  // "" when the block has none
  };
  const Case cases[] = {
      {"a.png", "image/png", "Content-Type: image/png\r\n"},
      {"a.txt", "text/plain; charset=\"utf-8\"", "Content-Type: text/plain; charset=\"utf-8\"\r\n"},
      {"a.bin", std::nullopt, ""},
      {"a.bin", "text/plain\r\nX-Injected: 1", ""},
      {"a.bin", "text/plain\n", ""},
      {"a.bin", "text/plain; q=\"\r\n\"", ""},
      {"a\r\nX-Injected: 1", "text/plain", "Content-Type: text/plain\r\n"},
  };
  for (const Case& c : cases) {
    std::string expected = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           http::quote_filename(c.filename) + "\"\r\n" + c.content_type_line +
                           "\r\n";
    http::FilePart part{c.filename, c.content_type, nullptr};
    EXPECT_EQ(http::multipart_head(part, "B"), expected) << c.filename;
  }
}

TEST(ProxyFor, SchemeVariableFirstLowerCaseFirstAndNoProxy) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* scheme;
    const char* host;
    const char* proxy;
  };
  const Case cases[] = {
      {{}, "https", "a.example", ""},
      {{{"HTTPS_PROXY", "http://up:1"}}, "https", "a.example", "http://up:1"},
      {{{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
       "https",
       "h",
       "http://low:1"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:1"}}, "https", "h", "http://up:1"},
      {{{"HTTP_PROXY", "http://plain:1"}}, "http", "h", "http://plain:1"},
      {{{"HTTP_PROXY", "http://plain:1"}}, "https", "h", ""},
      {{{"http_proxy", "http://plain:1"}, {"ALL_PROXY", "http://all:1"}},
       "https",
       "h",
       "http://all:1"},
      {{{"all_proxy", "http://lowall:1"}, {"ALL_PROXY", "http://all:1"}},
       "http",
       "h",
       "http://lowall:1"},
      {{{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://s:1"}}, "https", "h", "http://s:1"},
      {{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "example.com"}},
       "https",
       "api.example.com",
       ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "example.com"}},
       "https",
       "badexample.com",
       "http://s:1"},
      {{{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "x, .Example.COM "}},
       "https",
       "example.com",
       ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "*"}}, "https", "anything", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "127.0.0.1"}}, "https", "127.0.0.1", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "::1"}}, "https", "[::1]", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "other"}, {"NO_PROXY", "h"}},
       "https",
       "h",
       "http://s:1"},
  };
  for (const Case& c : cases) {
    http::EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(std::string(name));
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    std::string description;
    for (const auto& [name, value] : c.env) description += name + "=" + value + " ";
    EXPECT_EQ(http::proxy_for(c.scheme, c.host, lookup), c.proxy)
        << description << c.scheme << "://" << c.host;
  }
}

TEST(CheckRoom, EveryChunkBeforeThePauseFitsAndTheLooksStayFew) {
  using http::detail::check_room;
  constexpr std::size_t chunk = CURL_MAX_WRITE_SIZE;
  for (std::size_t capacity :
       {std::size_t{96} << 10, std::size_t{512} << 10, std::size_t{4} << 20}) {
    SCOPED_TRACE(capacity);
    // The kernel refuses once its count, bytes plus its bookkeeping, reaches the capacity;
    // the bookkeeping stays under a sixteenth.
    const std::size_t safe = capacity - capacity / 16;
    for (std::size_t queued = 0; queued <= capacity; queued += 512) {
      auto check = check_room(capacity, queued);
      if (check.pause) {
        EXPECT_GT(queued, capacity / 2) << "paused while the socket was half empty";
        continue;
      }
      // Up to one chunk more than allowed goes out before the next look.
      EXPECT_LE(queued + check.next_check_after + chunk, safe) << queued;
    }
    // A stalled reader: everything sent stays queued. The looks until the pause are few, not
    // one per chunk.
    std::size_t queued = 0;
    int looks = 0;
    for (auto check = check_room(capacity, queued); !check.pause && looks < 1000;
         check = check_room(capacity, queued)) {
      queued += check.next_check_after + chunk;
      ++looks;
    }
    EXPECT_LE(queued, safe);
    EXPECT_LE(looks, 12);
    // A reader that keeps up: a look every quarter of the buffer at most.
    EXPECT_GE(check_room(capacity, 0).next_check_after, capacity / 4);
  }
}

// A full socket whose reader took the room back quickly, after taking several buffers' worth
// since it last left it full for long, has its send buffer doubled, up to the limit; others
// keep theirs.
TEST(GrownSendBuffer, DoublesForAReaderThatKeepsUpUpToTheLimit) {
  using http::detail::brief_fill;
  using http::detail::buffers_taken_to_grow;
  using http::detail::grown_send_buffer;
  using std::chrono::milliseconds;
  constexpr std::size_t KiB = 1024;
  constexpr std::uint64_t plenty = 64 << 20;
  constexpr std::uint64_t enough = buffers_taken_to_grow * 256 * KiB;
  struct Case {
    const char* name;
    std::size_t capacity, limit;
    milliseconds waited;
    std::uint64_t taken;
    std::size_t asked;  // 0: kept
  };
  const Case cases[] = {
      {"brief fill", 256 * KiB, 512 * KiB, milliseconds(1), plenty, 512 * KiB},
      {"just under the mark", 256 * KiB, 512 * KiB, brief_fill - milliseconds(1), plenty,
       512 * KiB},
      {"at the mark", 256 * KiB, 512 * KiB, brief_fill, plenty, 0},
      {"a stalled reader", 256 * KiB, 512 * KiB, milliseconds(1000), plenty, 0},
      {"just enough taken", 256 * KiB, 512 * KiB, milliseconds(1), enough, 512 * KiB},
      {"a big piece now and then", 256 * KiB, 512 * KiB, milliseconds(1), enough - 1, 0},
      {"no further than the limit", 384 * KiB, 512 * KiB, milliseconds(0), plenty, 512 * KiB},
      {"at the limit", 512 * KiB, 512 * KiB, milliseconds(0), plenty, 0},
      {"beyond the limit (set larger by the caller)", 1024 * KiB, 512 * KiB, milliseconds(0),
       plenty, 0},
      {"no limit", 256 * KiB, 0, milliseconds(0), plenty, 0},
      {"unknown capacity", 0, 512 * KiB, milliseconds(0), plenty, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grown_send_buffer(c.capacity, c.limit, c.waited, c.taken), c.asked) << c.name;
  }
}

// Loops that trim at the same moment end the profile's excess once between them, never each
// the whole of it (the profile would drop to no idle connection at all).
TEST(IdleConnections, LoopsTrimmingAtOnceEndTheExcessOnceBetweenThem) {
  asio::io_context first, second;
  const std::string origin = "https://media.test:443";
  constexpr int each = http::detail::idle_connections_per_profile;
  for (int round = 0; round < 200; ++round) {
    http::detail::IdleConnections idle;
    idle.publish(&first, {{origin, each}});
    idle.publish(&second, {{origin, each}});
    ASSERT_EQ(idle.over_limit(), each);
    std::atomic<int> reserved{0};
    std::thread other([&] { reserved += idle.reserve_trim(&second, each); });
    reserved += idle.reserve_trim(&first, each);
    other.join();
    EXPECT_EQ(reserved.load(), each) << "round " << round;
    EXPECT_EQ(idle.over_limit(), 0);
    // A loop cannot be given more than it holds, and nothing once the limit is kept.
    EXPECT_EQ(idle.reserve_trim(&first, each), 0);
  }
  http::detail::IdleConnections idle;
  idle.publish(&first, {{origin, 2}});
  idle.publish(&second, {{origin, 12}});
  EXPECT_EQ(idle.reserve_trim(&first, 5), 2) << "only what the loop holds";
  EXPECT_EQ(idle.reserve_trim(&second, 12), 4) << "the rest of the excess";
}

}  // namespace
}  // namespace zuno
