// Feeds arbitrary bytes to the request-head reader, split into reads at fuzzer-chosen sizes, then
// extracts and checks the target. The head must not depend on how the bytes were split.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "base/app_origin.h"
#include "base/text.h"
#include "proxy/request_head.h"
#include "support/scripted_stream.h"

namespace {

using zuno::RequestHead;

std::optional<RequestHead> read_head(std::deque<std::string> pieces, std::error_code end) {
  asio::io_context context;
  zuno::testing::ScriptedStream stream(context.get_executor(), std::move(pieces), end);
  std::optional<RequestHead> head;
  bool finished = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        zuno::LineReader<zuno::testing::ScriptedStream> reader(stream, zuno::max_request_head_size);
        head = co_await zuno::read_request_head(reader);
        finished = true;
      },
      [](std::exception_ptr error) {
        if (error) std::abort();
      });
  context.run();
  if (!finished) std::abort();
  return head;
}

bool same(const std::optional<RequestHead>& a, const std::optional<RequestHead>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->request_line == b->request_line && a->range == b->range && a->origins == b->origins &&
         a->hosts == b->hosts && a->oversized == b->oversized;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the read size pattern; second: how the stream ends.
  const std::size_t step = data[0] % 64 + 1;
  const std::error_code end = (data[1] & 1) ? std::error_code(asio::error::eof)
                                            : std::error_code(asio::error::connection_reset);
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::deque<std::string> pieces;
  for (std::size_t i = 0; i < bytes.size(); i += step) pieces.push_back(bytes.substr(i, step));
  std::optional<RequestHead> head = read_head(std::move(pieces), end);
  std::deque<std::string> whole;
  if (!bytes.empty()) whole.push_back(bytes);
  check(same(head, read_head(std::move(whole), end)));
  if (!head) return 0;

  check(zuno::is_valid_utf8(head->request_line));
  check(bytes.starts_with(head->request_line));
  if (head->range) check(zuno::trim_white_space(*head->range) == *head->range);

  std::string target = zuno::extract_target(head->request_line);
  check(zuno::is_valid_utf8(target));
  // Each input byte becomes at most one U+FFFD (3 bytes) in the output.
  check(target.size() <= 3 * head->request_line.size());

  const std::string origin = "https://s.test";
  auto request = zuno::accept_request(*head, origin, 4000);
  if (request) {
    check(!head->oversized);
    check(request->target.starts_with(origin + "/"));
    // What goes upstream is a serialised address: printable ASCII only.
    for (char c : request->target) check(c > 0x20 && c < 0x7F);
    for (const auto& host : head->hosts) check(host == "127.0.0.1:4000");
    if (request->allowed_origin) check(zuno::is_app_page_origin(*request->allowed_origin));
  }
  return 0;
}
