/*
 * Runs parse_url and resolve_redirect over tables of addresses and compares the serialised result,
 * or the refusal, with what is expected. The largest table is read from a JSON file of
 * web-platform-tests cases, where the failing inputs and the list of known differences must match
 * in both directions. The other tables are written out here and cover escaping, hosts, single
 * parts, error texts and redirects. A final check parses serialised addresses again and expects no
 * further change.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace zuno::http {
namespace {

// A refusal becomes nullopt, so a table can hold an expected address or none and compare both in a
// single step.
std::optional<std::string> href_of(std::string_view input) {
  auto url = parse_url(input);
  if (!url) return std::nullopt;
  return url->href();
}

// Cases of the web-platform-tests URL table where we knowingly answer otherwise, with the reason.
const std::map<std::string, std::string>& known_differences() {
  static const std::map<std::string, std::string> differences = {
      {"https://%e2%98%83",
       "libidn2 applies the IDNA2008 rules on top of the UTS #46 mapping and refuses U+2603 "
       "(a symbol), which UTS #46 alone accepts"},
  };
  return differences;
}

TEST(UrlConformance, WebPlatformTestsHttpCases) {
  std::ifstream file(ZUNO_SOURCE_DIR "/tests/http/data/urltestdata_http.json");
  ASSERT_TRUE(file) << "test data missing";
  auto data = nlohmann::json::parse(file);
  const auto& cases = data.at("cases");
  // Guards against a data file that parses but holds few or no cases, with which the loop below
  // would prove little.
  ASSERT_GT(cases.size(), 400u);

  int passed = 0;
  std::map<std::string, std::string> differing;
  for (const auto& entry : cases) {
    const std::string input = entry.at("input");
    std::optional<Result<Url, std::string>> result;
    if (entry.at("base").is_null()) {
      result = parse_url(input);
    } else {
      auto base = parse_url(entry.at("base").get<std::string>());
      // A base that does not parse stops the test, because the case itself could not be run.
      ASSERT_TRUE(base) << "base of " << input << ": " << base.error();
      result = parse_url(input, *base);
    }
    // The presence of the key is what counts; its value is not read.
    const bool expect_failure = entry.contains("failure");
    std::string got = *result ? (*result)->href() : "failure (" + result->error() + ")";
    std::string want = expect_failure ? "failure" : entry.at("href").get<std::string>();
    // When a failure is expected, any refusal will do; the reason in got serves only the report.
    // Here *result is the Result inside the optional, so !*result means that the address was
    // refused.
    bool ok = expect_failure ? !*result : (*result && got == want);
    if (ok) {
      ++passed;
    } else {
      // Differences are collected and judged after the loop, so the whole table runs and the pass
      // count is printed first. The key is the input, as in known_differences, so the two maps can
      // be checked against each other.
      differing[input] = "got " + got + ", want " + want;
    }
  }
  std::cout << "web-platform-tests http(s) URL cases: " << passed << " of " << cases.size()
            << " pass\n";
  RecordProperty("passed", passed);
  RecordProperty("cases", static_cast<int>(cases.size()));

  for (const auto& [input, difference] : differing) {
    EXPECT_TRUE(known_differences().contains(input)) << input << ": " << difference;
  }
  // A listed difference that has gone away must leave the list too.
  for (const auto& [input, reason] : known_differences()) {
    EXPECT_TRUE(differing.contains(input)) << input << " now passes; drop it from the list";
  }
}

struct OwnCase {
  std::string input;
  std::optional<std::string> href;  // absent: refused
};

// Three of the numeric hosts are one address: 2130706433 is 127 * 2^24 + 1, 017700000001 is the
// same number in octal, and in 0x7f.1 the last part fills the remaining three bytes. In
// [1:0:0:2:0:0:0:3] the run of three zeros is shortened, as it is longer than the run of two
// before it.
TEST(Url, ParsesAndSerialisesAsBrowsersDo) {
  // Some literals need care. "B\xC3\xBC" is split from "cher" because a hex escape goes on for as
  // long as hex digits follow and would swallow the c. The host with a zero byte passes its
  // length, 11, since the string would otherwise end at that byte.
  const OwnCase cases[] = {
      // Text a page puts into an address without escaping it.
      {"http://host/a b?q=\xC3\xA9", "http://host/a%20b?q=%C3%A9"},
      {"http://host/\xC3\xA9", "http://host/%C3%A9"},
      {"https://zuno.app/search?q=\xD0\xBF\xD1\x80\xD0\xB8",
       "https://zuno.app/search?q=%D0%BF%D1%80%D0%B8"},
      {"http://host/\xC3\xA9#\xC3\xA9 x", "http://host/%C3%A9#%C3%A9%20x"},
      // Escapes already present stay as given, lower-case hex included; "+" is no space.
      {"http://host/%c3%a9?x=%7e", "http://host/%c3%a9?x=%7e"},
      {"http://host/a+b?q=a+b", "http://host/a+b?q=a+b"},
      {"http://host/`{}|^?`{}|^", "http://host/%60%7B%7D|%5E?`{}|^"},
      {"http://host/?'\"<>", "http://host/?%27%22%3C%3E"},
      {"http://host?", "http://host/?"},
      // Bytes that are not UTF-8 go out as the replacement character.
      {"http://host/\xFF", "http://host/%EF%BF%BD"},
      // Scheme, host and default ports.
      {"HTTPS://EXAMPLE.COM:443/A", "https://example.com/A"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:65536/", std::nullopt},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      // Numeric hosts.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
      // Hosts that would send the request elsewhere are refused.
      {std::string("http://a\0b/", 11), std::nullopt},
      {"http://ho\x7Fst/", std::nullopt},
      {"http://ho%7Fst/", std::nullopt},
      {"http://ho%2Fst/", std::nullopt},
      {"http://evil.com%23@good.com/", "http://evil.com%23@good.com/"},
      // Dot segments, escaped or not, and backslashes.
      {"http://host/a/%2E%2e/b/./c/%2e/", "http://host/b/c/"},
      {"http://host\\a\\..\\b", "http://host/b"},
      // Only http and https are ours to send.
      {"ftp://host/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"/relative", std::nullopt},
      {"", std::nullopt},
  };
  for (const OwnCase& c : cases) {
    EXPECT_EQ(href_of(c.input), c.href) << c.input;
  }
}

TEST(Url, PartsOriginAndRequestTarget) {
  auto url = parse_url("https://user:pw@Example.com:8443/p?q#frag");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/p");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "frag");
  // The origin leaves out both userinfo and fragment, while the request target keeps the userinfo
  // and the query and drops only the fragment.
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_EQ(url->request_target(), "https://user:pw@example.com:8443/p?q");
  EXPECT_EQ(url->effective_port(), 8443);

  auto plain = parse_url("http://example.com/");
  ASSERT_TRUE(plain);
  // The address gives no port, so 80 follows from the scheme, and the origin does not mention it.
  EXPECT_EQ(plain->effective_port(), 80);
  EXPECT_EQ(plain->origin(), "http://example.com");
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
}

TEST(Url, FailuresSayWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://host/", "URL scheme is not allowed: ftp"},
      {"http://", "invalid URL: empty host"},
      {"http://host:x/", "invalid URL: invalid port"},
      {"http://256.1.1.1/", "invalid URL: invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid URL: invalid IPv6 address"},
      {"http://a b/", "invalid URL: forbidden character in host"},
      {"relative", "invalid URL: relative URL without a base"},
  };
  for (const auto& [input, reason] : cases) {
    auto url = parse_url(input);
    // Stops the test on an address that parses, since the next line reads the error.
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error(), reason) << input;
  }
}

TEST(Url, RedirectLocationsResolveAgainstTheCurrentAddress) {
  struct Case {
    std::string current;
    std::string location;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"http://a/b/c?x#f", "d", "http://a/b/d"},
      {"http://a/b/c", "../d?e", "http://a/d?e"},
      {"http://a/b/c", "/e f", "http://a/e%20f"},
      {"http://a/b/c", "//other:81/x", "http://other:81/x"},
      {"https://a:8443/b", "?q", "https://a:8443/b?q"},
      {"https://a/b", "#top", "https://a/b#top"},
      {"https://a/b", "http://c/", "http://c/"},
      {"http://user:pw@a/b", "/c", "http://user:pw@a/c"},
      {"http://a/b", "\\\\c\\d", "http://c/d"},
      {"http://a/b", "https:c", "https://c/"},
      {"http://a/b", "http:c", "http://a/c"},
      {"http://a/b", "/\xC3\xA9", "http://a/%C3%A9"},
      {"http://a/b", "ftp://c/", std::nullopt},
      {"http://a/b", "http://[::1", std::nullopt},
      {"not an address", "/x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto url = resolve_redirect(c.current, c.location);
    // Stays absent when either the current address or the location is refused, which is what the
    // rows without an href expect.
    std::optional<std::string> got;
    if (url) got = url->href();
    EXPECT_EQ(got, c.href) << c.current << " + " << c.location;
  }
}

TEST(Url, SerialisationParsesBackToItself) {
  const char* inputs[] = {
      "http://h/a b/\xC3\xA9?x y#z w",
      "http://0x7f.1/%2e%2E/a",
      "https://[::1]:443/",
      "http://u%3A:p%40@h/",
      "http://h/?#",
      "http://\xE4\xBD\xA0\xE5\xA5\xBD/",
  };
  for (const char* input : inputs) {
    auto first = parse_url(input);
    ASSERT_TRUE(first) << input;
    auto second = parse_url(first->href());
    ASSERT_TRUE(second) << first->href();
    EXPECT_EQ(second->href(), first->href()) << input;
  }
}

}  // namespace
}  // namespace zuno::http
