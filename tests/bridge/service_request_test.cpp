/*
 * Builds requests from ServiceCall values through service_request and compares the headers, in
 * order, and the other fields of the result. Nothing is sent: the tests look only at the returned
 * http::Request.
 */
#include "bridge/service_request.h"

#include <gtest/gtest.h>

#include "base/settings.h"

namespace zuno {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Turns headers into plain pairs so that whole lists compare with ==, which checks order and
// duplicates too.
Headers pairs(const std::vector<http::Header>& headers) {
  Headers out;
  for (const http::Header& header : headers) out.emplace_back(header.name, header.value);
  return out;
}

TEST(ServiceRequest, CallersHeadersThenOriginRefererAndTheTrimmedBearerToken) {
  const std::pair<std::string, std::string> origin{"Origin", service_origin()};
  const std::pair<std::string, std::string> referer{"Referer", service_origin() + "/communication"};
  // The Unicode spaces in the rows are U+00A0 (C2 A0) and U+3000 (E3 80 80). Only the ends are
  // trimmed, so the space inside `a b` stays.
  struct Case {
    std::vector<http::Header> leading;
    std::string token;
    Headers expected;
  } cases[] = {
      {{}, "", {origin, referer}},
      {{}, "tok", {origin, referer, {"Authorization", "Bearer tok"}}},
      // White space around the token is cut, Unicode's included; a blank token sends nothing.
      {{}, " \t tok \n", {origin, referer, {"Authorization", "Bearer tok"}}},
      {{}, "\xC2\xA0tok\xE3\x80\x80", {origin, referer, {"Authorization", "Bearer tok"}}},
      {{}, " \t\r\n\xC2\xA0", {origin, referer}},
      {{}, "a b", {origin, referer, {"Authorization", "Bearer a b"}}},
      {{{"Content-Type", "application/json"}, {"Accept", "application/json"}},
       "t",
       {{"Content-Type", "application/json"},
        {"Accept", "application/json"},
        origin,
        referer,
        {"Authorization", "Bearer t"}}},
  };
  for (const Case& c : cases) {
    // Built anew for each row, because service_request takes the call by move.
    ServiceCall call;
    call.method = "PATCH";
    call.url = "https://service.test/a?b=c";
    call.leading_headers = c.leading;
    call.token = c.token;
    http::Request request = service_request(std::move(call));
    EXPECT_EQ(pairs(request.headers), c.expected) << c.token;
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.url, "https://service.test/a?b=c");
    EXPECT_FALSE(request.body || request.file);
  }
}

// Twenty seconds must come out as 20000 milliseconds, and a call without a limit must leave the
// optional empty, not zero.
TEST(ServiceRequest, CarriesTheCallersTimeLimitOrNone) {
  ServiceCall limited;
  limited.time_limit = std::chrono::seconds(20);
  EXPECT_EQ(service_request(std::move(limited)).total_timeout,
            std::optional<std::chrono::milliseconds>(20000));
  EXPECT_FALSE(service_request(ServiceCall{}).total_timeout.has_value());
}

}  // namespace
}  // namespace zuno
