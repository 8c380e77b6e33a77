#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zuno {

inline constexpr std::size_t proxy_read_buffer_size = 8192;
// A head may not grow without bound: each waiting connection would hold it in memory.
inline constexpr std::size_t max_request_head_size = 64 * 1024;

// The one answer to every refused request: no body, no other header.
inline constexpr std::string_view bad_request_response =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// What the relay needs from an accepted request.
struct ProxyRequest {
  std::string target;
  std::optional<std::string> range;
  // The page origin to name in Access-Control-Allow-Origin; only ever one of the app's own.
  std::optional<std::string> allowed_origin;
  // The element ended its stream with its request (see RequestHead::sender_shut).
  bool sender_shut = false;
};

// The parts of a request head the proxy looks at.
struct RequestHead {
  std::string request_line;
  // The last Range line's value; present but empty for "Range:" with nothing after it.
  std::optional<std::string> range;
  // Every Origin and Host value, white space cut, in arrival order.
  std::vector<std::string> origins;
  std::vector<std::string> hosts;
  // The head went past max_request_head_size: refused whatever else it held.
  bool oversized = false;
  // The peer shut down its sending side before the head was complete: it still waits for the
  // answer, so the end of its stream is no sign that it has gone.
  bool sender_shut = false;
};

enum class LineStatus { line, end, error, too_long };

// Reads lines through one fixed buffer from any asio stream with async_read_some. A line is the
// bytes up to and including the next LF, or up to the end of the stream. The reader gives out at
// most `budget` bytes in all, so a peer can't make a head grow without bound.
template <class Stream>
class LineReader {
 public:
  LineReader(Stream& stream, std::size_t budget)
      : stream_(stream), buffer_(new char[proxy_read_buffer_size]), budget_(budget) {}

  // The stream has ended (the peer shut down its sending side).
  bool ended() const { return ended_; }

  // Appends the next line to `line`: `line` when a line was read, `end` when the stream ended
  // before any byte of it, `error` on a transport error, `too_long` when the budget ran out.
  asio::awaitable<LineStatus> read_line(std::string& line) {
    std::size_t start = line.size();
    for (;;) {
      if (begin_ == end_) {
        if (failed_) co_return LineStatus::error;
        if (ended_) co_return line.size() > start ? LineStatus::line : LineStatus::end;
        auto [error, count] =
            co_await stream_.async_read_some(asio::buffer(buffer_.get(), proxy_read_buffer_size),
                                             asio::experimental::as_tuple(asio::use_awaitable));
        begin_ = 0;
        end_ = count;
        if (error == asio::error::eof) {
          ended_ = true;
        } else if (error) {
          failed_ = true;
        }
        continue;
      }
      const char* first = buffer_.get() + begin_;
      const void* lf = std::memchr(first, '\n', end_ - begin_);
      std::size_t take = lf ? static_cast<const char*>(lf) - first + 1 : end_ - begin_;
      if (take > budget_) co_return LineStatus::too_long;
      budget_ -= take;
      line.append(first, take);
      begin_ += take;
      if (lf) co_return LineStatus::line;
    }
  }

 private:
  Stream& stream_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t budget_;
  bool ended_ = false;
  bool failed_ = false;
};

// Folds one header line (valid UTF-8) into `head`. False for the blank line that ends the head.
bool apply_header_line(RequestHead& head, std::string_view line);

// Reads the request line and the header lines. No result when no request line could be read (a
// transport error, bytes that are not UTF-8, or the end of the stream before any byte); then the
// connection is closed without an answer. A failed or ill-formed header line ends the head early,
// and the request is served with what came before it.
template <class Stream>
asio::awaitable<std::optional<RequestHead>> read_request_head(LineReader<Stream>& reader) {
  RequestHead head;
  std::string line;
  LineStatus status = co_await reader.read_line(line);
  if (status == LineStatus::too_long) {
    head.oversized = true;
    co_return head;
  }
  if (status != LineStatus::line || !is_valid_utf8(line)) co_return std::nullopt;
  head.request_line = std::move(line);
  for (;;) {
    line.clear();
    status = co_await reader.read_line(line);
    if (status == LineStatus::too_long) {
      head.oversized = true;
      break;
    }
    if (status != LineStatus::line || !is_valid_utf8(line)) break;
    if (!apply_header_line(head, line)) break;
  }
  head.sender_shut = reader.ended();
  co_return head;
}

// The request target's "url=" value, percent-decoded; empty when the target has none.
std::string extract_target(std::string_view request_line);

// "%XX" becomes the byte XX, "+" a space; anything else, stray "%" included, stays. The bytes are
// then read as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// Whether `target` lies on the service: the origin and "/" at its start, byte for byte.
bool is_service_target(std::string_view target, std::string_view service_origin);

// The request to relay, or nothing when it must be refused with bad_request_response: an
// oversized head, a target off the service, a Host other than the literal loopback address with
// `port` (DNS rebinding), or an Origin other than the app's own pages. The target comes back as
// the URL parser serialises it.
std::optional<ProxyRequest> accept_request(RequestHead head, std::string_view service_origin,
                                           std::uint16_t port);

}  // namespace zuno
