#pragma once

#include <curl/curl.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/completion.h"
#include "http/curl_handles.h"
#include "http/curl_loop.h"
#include "http/form_reader.h"
#include "http/http_client.h"
#include "http/idle_connections.h"
#include "http/redirect_policy.h"

namespace zuno::http::detail {

using Clock = std::chrono::steady_clock;

struct Head {
  std::uint16_t status;
  std::vector<Header> headers;
};

using HeadResult = Result<Head, Error>;
using ChunkResult = Result<std::optional<std::string>, Error>;
using RestResult = Result<std::string, Error>;
using SinkResult = Result<BodySent, Error>;

// What all loops of one profile share: the cookie jar (with DNS answers and TLS sessions) in a
// share handle whose locks make it safe across the loops' threads, and the proxy choice.
struct ProfileCore {
  explicit ProfileCore(bool direct);
  const bool direct;
  CurlShare share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  IdleConnections idle;
};

class ProfileLoop;

// The body's way to an element's socket: libcurl's write callback sends straight into it, and
// the transfer pauses while the socket is full.
struct Sink {
  asio::ip::tcp::socket* socket = nullptr;
  // Bytes already taken from libcurl that the socket could not take yet (a chunk that arrived
  // before the sink was attached).
  std::string backlog;
  // How much of the chunk libcurl delivers again on resumption was already sent.
  std::size_t sent_of_paused = 0;
  // The socket's send buffer as the kernel counts it; 0 where it could not be read.
  std::size_t send_capacity = 0;
  // Bytes to send before the next look at how full the socket is.
  std::size_t until_room_check = 0;
  // Whether the connection reads TLS records ahead, and what the socket took since it was
  // last full (or since the sink was attached).
  bool reading_ahead = false;
  std::size_t sent_since_full = 0;
  bool waiting_writable = false;
  bool reader_gone = false;
  // Bytes the socket took, and since when it has been full, for giving up on a stalled reader.
  std::uint64_t sent_total = 0;
  std::optional<Clock::duration> give_up_after;
  std::optional<Clock::time_point> full_since;
  std::unique_ptr<asio::steady_timer> stall_timer;
  bool stall_timer_armed = false;
  // The end of the reader's stream means it has gone (it has not shut down its sending side
  // and still waits); a reset or other error always does.
  bool end_means_gone = true;
  std::array<char, 64> scrap{};
  Completion<SinkResult> done;
};

// What one look at how much a sink's socket holds decides: pause the transfer now (one more
// chunk might not fit whole), or how many bytes may go out before the next look. The looks come
// closer together as the socket fills.
struct RoomCheck {
  bool pause;
  std::size_t next_check_after;
};
RoomCheck check_room(std::size_t capacity, std::size_t queued);

struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<ProfileLoop> loop;
  // The current hop: redirects change its method, address, headers and body.
  Request request;
  std::optional<FormReader> form;  // the form that request.file became; libcurl reads it in place
  // Where the current hop goes, as parsed: set at sending and at every redirect.
  Url target;
  // The current hop's pool key (see connection_key), for the connection it leaves idle.
  std::string pool_key;
  std::optional<Clock::time_point> deadline;
  int redirects = 0;
  CurlEasy easy;
  bool in_multi = false;
  CurlSlist header_lines;
  char error_text[CURL_ERROR_SIZE] = {};
  std::vector<Header> head_headers;
  bool final_head = false;  // the head handed to the caller has arrived
  bool redirect_head = false;

  Completion<HeadResult> head_waiter;
  Completion<ChunkResult> chunk_waiter;
  Completion<RestResult> rest_waiter;
  bool collect = false;  // read_to_end: the body accumulates here instead of pausing per chunk
  std::string collected;
  // One chunk that arrived while nobody was asking; the next one pauses the transfer.
  std::optional<std::string> held;
  std::optional<Sink> sink;
  bool paused = false;
  // Listed among the transfers that received bytes since the loop last settled.
  bool received = false;
  bool finished = false;
  std::optional<Error> failure;
};

// One profile on one event loop: its multi handle (so its connection pool) and the transfers
// started from that loop's tasks. Touched by the loop's thread only.
class ProfileLoop : public std::enable_shared_from_this<ProfileLoop> {
 public:
  ProfileLoop(asio::io_context& context, std::shared_ptr<ProfileCore> core);
  ~ProfileLoop();

  // The loop is going away with its io_context: every transfer is dropped.
  void shut_down();
  bool shut() const { return shut_; }
  asio::io_context& context() { return curl_.context(); }

  // Sends the first hop; the head (or the failure) goes to transfer.head_waiter.
  void start(const std::shared_ptr<Transfer>& transfer);
  // The reader asks for more: lets a paused transfer go on.
  void resume(Transfer& transfer);
  // Drops what is left of the transfer; its connection is closed, not reused. Waiters still in
  // place complete with `why`.
  void abandon(Transfer& transfer, const std::string& why);
  // Starts sending the body into the sink's socket.
  void attach_sink(Transfer& transfer);

 private:
  void start_hop(std::shared_ptr<Transfer> transfer);
  void finish(CURL* easy, CURLcode code);
  void end(std::shared_ptr<Transfer> transfer, CURLcode code);
  void follow_redirect(std::shared_ptr<Transfer> transfer);
  void fail_head(Transfer& transfer, Error error);
  void complete_body(Transfer& transfer);
  Error error_for(Transfer& transfer, CURLcode code);
  std::shared_ptr<Transfer> take_out(Transfer& transfer);
  CurlEasy take_easy();
  void give_back(CurlEasy easy);
  void unpause(Transfer& transfer);
  void note_received(Transfer& transfer);
  void settle();
  void settle_soon();
  void publish_idle();
  void trim_idle_soon();
  void watch_reader(const std::shared_ptr<Transfer>& transfer);
  void wait_writable(const std::shared_ptr<Transfer>& transfer);
  void sink_writable(const std::shared_ptr<Transfer>& transfer);
  void watch_stall(const std::shared_ptr<Transfer>& transfer);
  void give_up(Transfer& transfer);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_sink_body(Transfer& t, char* data, std::size_t length);

  std::shared_ptr<ProfileCore> core_;
  CurlLoop curl_;
  // Keeps each transfer alive while libcurl holds its handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // The transfers that received bytes since the loop last settled (see settle()); only these
  // can have records waiting inside the TLS layer, so stalled transfers cost nothing there.
  std::vector<std::shared_ptr<Transfer>> received_;
  std::vector<std::shared_ptr<Transfer>> settling_;
  bool settle_posted_ = false;
  static constexpr std::size_t max_spare_easy = 16;
  std::vector<CurlEasy> spare_easy_;
  bool shut_ = false;
  // How long a connection stays idle before it counts against the profile's limit.
  static constexpr std::chrono::milliseconds idle_grace{1000};
  asio::steady_timer trim_timer_;
  bool trim_armed_ = false;
};

// The io_context whose loop runs `executor`, or null when it is not an io_context's.
asio::io_context* io_context_of(const asio::any_io_executor& executor);

// The profile's engine on the loop that runs `executor`, made on first use there.
std::shared_ptr<ProfileLoop> profile_loop(const asio::any_io_executor& executor,
                                          const std::shared_ptr<ProfileCore>& core);

}  // namespace zuno::http::detail
