/*
 * Builds the head of a relayed response as one string, ending with the blank line after which the
 * body follows. The status picks its phrase from a sorted table, and the cross-origin line and
 * copied headers are added only when their values pass is_header_value, so an unfit value costs
 * its own line and not the whole response. Nothing here keeps state between calls.
 */
#include "proxy/response_head.h"

#include <algorithm>

#include "base/text.h"

namespace zuno {
namespace {

// One row of the table below. Rows must stay in ascending status order, because reason_phrase
// searches them by halves; a misplaced row could make registered codes come back as "OK".
struct Reason {
  unsigned status;
  std::string_view phrase;
};

// The HTTP Status Code Registry as IANA keeps it. Codes registered only as "(Unused)" (306,
// 418) have no phrase.
constexpr Reason registered_reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {104, "Upload Resumption Supported"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(unsigned status) {
  const auto* end = std::end(registered_reasons);
  const auto* found =
      std::lower_bound(std::begin(registered_reasons), end, status,
                       [](const Reason& reason, unsigned code) { return reason.status < code; });
  // lower_bound gives the first row not below the status, which need not be equal: 306 lands on
  // the 307 row and 599 on the end, and both yield "OK". The end test comes first because that
  // position can't be read.
  if (found == end || found->status != status) return "OK";
  return found->phrase;
}

std::string compose_response_head(
    unsigned status, std::optional<std::string_view> allowed_origin,
    const std::array<std::optional<std::string_view>, copied_header_names.size()>& copied) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\n";
  if (allowed_origin && is_header_value(*allowed_origin)) {
    head += "Access-Control-Allow-Origin: ";
    head += *allowed_origin;
    head += "\r\n";
  }
  // The connection's end can then mark the end of the body when no content-length was copied.
  head += "Connection: close\r\n";
  for (std::size_t i = 0; i < copied.size(); ++i) {
    // An absent or unfit value drops the header, name included. The index pairs value and name, so
    // both arrays must keep the same order.
    if (!copied[i] || !is_header_value(*copied[i])) continue;
    head += copied_header_names[i];
    head += ": ";
    head += *copied[i];
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace zuno
