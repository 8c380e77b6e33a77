#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "http/completion.h"
#include "http/http_client.h"
#include "http/tls_read_ahead.h"

namespace zuno::http::detail {

struct Transfer;

using Clock = std::chrono::steady_clock;
using ChunkResult = Result<std::optional<std::string>, Error>;
using RestResult = Result<std::string, Error>;
using SinkResult = Result<BodySent, Error>;

// The three ways a response's body reaches its reader. The reader waits on one completion; the
// transfer's side of each is take_body (bytes from libcurl) and hand_over_end.

// One chunk per ask (Response::next_chunk), and where every body starts: a chunk that arrives
// while nobody asks is held, and the next one pauses the transfer.
struct ChunkReader {
  std::optional<std::string> held;
  Completion<ChunkResult> waiter;
};

// The rest of the body in one piece (Response::read_to_end): it accumulates here and the
// transfer never pauses.
struct CollectReader {
  std::string collected;
  Completion<RestResult> waiter;
};

// Into a reader's socket (Response::send_body_to): libcurl's write callback sends straight into
// it, and the transfer pauses while the socket is full.
struct SinkReader {
  asio::ip::tcp::socket* socket = nullptr;
  // The end of the reader's stream means it has gone (it has not shut down its sending side and
  // still waits); a reset or other error always does.
  bool end_means_gone = true;
  std::optional<Clock::duration> give_up_after;
  std::optional<Clock::duration> silence_limit;
  // Bytes already taken from libcurl that the socket could not take yet (the chunk held before
  // the sink was attached).
  std::string backlog;
  // How much of the chunk libcurl delivers again on resumption was already sent.
  std::size_t sent_of_paused = 0;
  // The socket's send buffer as the kernel counts it; 0 where it could not be read.
  std::size_t send_capacity = 0;
  // How far it may grow (SinkOptions::send_buffer_limit), and sent_total when the reader last
  // left its socket full for longer than a moment.
  std::size_t send_buffer_limit = 0;
  std::uint64_t sent_at_long_wait = 0;
  // Bytes to send before the next look at how full the socket is.
  std::size_t until_room_check = 0;
  SinkReadAhead read_ahead;
  bool waiting_writable = false;
  bool reader_gone = false;
  // Bytes the socket took, and since when it has been full, for giving up on a stalled reader.
  std::uint64_t sent_total = 0;
  std::optional<Clock::time_point> full_since;
  std::unique_ptr<asio::steady_timer> stall_timer;
  bool stall_timer_armed = false;
  // Since when the reader has waited for the server's next byte (reset by every byte, and while
  // the socket is full the wait is the reader's).
  Clock::time_point quiet_since;
  std::unique_ptr<asio::steady_timer> silence_timer;
  std::array<char, 64> scrap{};
  Completion<SinkResult> done;
};

using BodyReader = std::variant<ChunkReader, CollectReader, SinkReader>;

// libcurl's write callback for `length` bytes of the final response's body: `length` when
// taken, CURL_WRITEFUNC_PAUSE to have them again on resumption, 0 when the reader has gone.
std::size_t take_body(Transfer& transfer, const char* data, std::size_t length);
// The body has ended (the transfer's failure says how): its reader hears of it, unless bytes
// for it are still held back.
void hand_over_end(Transfer& transfer);

// What a Response waits on; each switches the body to its reader.
asio::awaitable<ChunkResult> next_chunk(std::shared_ptr<Transfer> transfer);
asio::awaitable<RestResult> read_to_end(std::shared_ptr<Transfer> transfer);
asio::awaitable<SinkResult> send_body_to(std::shared_ptr<Transfer> transfer,
                                         asio::ip::tcp::socket& reader, SinkOptions options);

// The sink's side (body_sink.cpp).
std::size_t take_into_socket(Transfer& transfer, const char* data, std::size_t length);
void attach_sink(Transfer& transfer);
// The reader's socket is being let go of: its waits end.
void release_socket(SinkReader& sink);

// What one look at how much a sink's socket holds decides: pause the transfer now (one more
// chunk might not fit whole), or how many bytes may go out before the next look. The looks come
// closer together as the socket fills.
struct RoomCheck {
  bool pause;
  std::size_t next_check_after;
};
RoomCheck check_room(std::size_t capacity, std::size_t queued);

// The send buffer (as the kernel counts it) to ask for once a full socket has room again after
// `waited`, or 0 to keep `capacity`. A reader keeps up when it took the room back within
// brief_fill and its socket has taken several buffers' worth since it last waited longer: its
// buffer is doubled, up to `limit`. One that reads a big piece now and then also frees room
// quickly a few times after each read, but never takes that much between its long waits.
inline constexpr std::chrono::milliseconds brief_fill{20};
inline constexpr std::size_t buffers_taken_to_grow = 4;
std::size_t grown_send_buffer(std::size_t capacity, std::size_t limit, Clock::duration waited,
                              std::uint64_t taken_since_long_wait);

}  // namespace zuno::http::detail
