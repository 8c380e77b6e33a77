#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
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

// How full a sink's socket is: the kernel is asked only when the last answer says it is time.
class SocketRoom {
 public:
  // Reads the socket's send buffer size; without it the socket never counts as nearly full.
  void measure(int socket);
  // Whether the socket, having just taken `sent` bytes, may be unable to take one more chunk
  // whole.
  bool nearly_full(int socket, std::size_t sent);
  // The socket had room again after `waited`, having taken `sent_total` bytes in all: a reader
  // that keeps up gets its send buffer doubled, up to `limit` (see grown_send_buffer).
  void note_room_came(int socket, std::size_t limit, Clock::duration waited,
                      std::uint64_t sent_total);

 private:
  // The socket's send buffer as the kernel counts it; 0 where it could not be read.
  std::size_t capacity_ = 0;
  // Bytes to send before the next look.
  std::size_t until_look_ = 0;
  // The bytes sent in all when the reader last left its socket full for longer than a moment.
  std::uint64_t sent_at_long_wait_ = 0;
  bool cannot_grow_ = false;
};

// The send buffer (as the kernel counts it) to ask for once a full socket has room again after
// `waited`, or 0 to keep `capacity`. A reader keeps up when it took the room back within
// brief_fill and its socket has taken several buffers' worth since it last waited longer: its
// buffer is doubled, up to `limit`. One that reads a big piece now and then also frees room
// quickly a few times after each read, but never takes that much between its long waits.
inline constexpr std::chrono::milliseconds brief_fill{20};
inline constexpr std::size_t buffers_taken_to_grow = 4;
std::size_t grown_send_buffer(std::size_t capacity, std::size_t limit, Clock::duration waited,
                              std::uint64_t taken_since_long_wait);

// libcurl's side tells the sink's coroutine that the socket filled and the transfer paused. The
// flag carries nothing (asio 1.22's channel cannot carry an error code alone).
using FillSignal = asio::experimental::channel<void(asio::error_code, bool)>;

// Into a reader's socket (Response::send_body_to): libcurl's write callback sends straight into
// it, and the transfer pauses while the socket is full. The waiting is one coroutine's
// (body_sink.cpp), from the sink's attachment until `done` completes.
struct SinkReader {
  asio::ip::tcp::socket* socket = nullptr;
  SinkOptions options;
  // Bytes already taken from libcurl that the socket could not take yet (the chunk held before
  // the sink was attached).
  std::string backlog;
  // How much of the chunk libcurl delivers again on resumption was already sent.
  std::size_t sent_of_paused = 0;
  SocketRoom room;
  SinkReadAhead read_ahead;
  // Bytes the socket took: how far the body got.
  std::uint64_t sent_total = 0;
  // Since when the reader has waited for the server's next byte (reset by every byte, and by
  // room coming back: while the socket is full the wait is the reader's).
  Clock::time_point quiet_since;
  // The transfer is paused until the socket has room.
  bool socket_full = false;
  bool reader_gone = false;
  std::unique_ptr<FillSignal> filled;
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
// The reader's socket is being let go of: the sink's waits end, and its coroutine with them.
void release_socket(SinkReader& sink);

// What one look at how much a sink's socket holds decides: pause the transfer now (one more
// chunk might not fit whole), or how many bytes may go out before the next look. The looks come
// closer together as the socket fills.
struct RoomCheck {
  bool pause;
  std::size_t next_check_after;
};
RoomCheck check_room(std::size_t capacity, std::size_t queued);

}  // namespace zuno::http::detail
