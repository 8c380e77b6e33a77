// A response's body sent straight into a reader's socket. libcurl's write callback sends each
// chunk at once; the sink's coroutine does the waiting: for room when the socket fills (the
// transfer pauses meanwhile), for the server while the reader waits for more, and for the
// reader to leave.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>

#include "base/runtime.h"
#include "http/body_reader.h"
#include "http/transfer.h"

namespace zuno::http::detail {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What handing bytes to a non-blocking socket came to: all of them taken, the socket full after
// `bytes` of them, or the reader gone.
struct SendOutcome {
  enum Kind { sent, would_block, broken } kind;
  std::size_t bytes;
};

SendOutcome send_now(int socket, const char* data, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    ssize_t sent = ::send(socket, data + at, length - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {SendOutcome::would_block, at};
    }
    return {SendOutcome::broken, at};
  }
  return {SendOutcome::sent, at};
}

SinkReader& sink_of(Transfer& t) {
  return std::get<SinkReader>(t.body);
}

// The sink has ended (its outcome went to the caller, who may have closed or handed on the
// socket since) or its loop is going away: the coroutine touches neither socket nor transfer
// again.
bool over(Transfer& t) {
  return !sink_of(t).done || t.loop->shut();
}

// libcurl's side says the socket filled and the transfer paused: true, or false when the wait
// was cancelled.
asio::awaitable<bool> socket_filled(SinkReader& sink) {
  auto [error, ignored] = co_await sink.filled->async_receive(as_tuple);
  co_return !error;
}

// The server has sent nothing for the silence limit while the reader waited for more: true, or
// false when the wait was cancelled. Without a limit it waits until cancelled. The timer is set
// once per limit rather than at every chunk; when it fires early, it is set again for the limit
// after the last byte.
asio::awaitable<bool> server_quiet(SinkReader& sink) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    const auto limit = sink.options.silence_limit;
    timer.expires_at(limit ? sink.quiet_since + *limit : Clock::time_point::max());
    auto [error] = co_await timer.async_wait(as_tuple);
    if (error) co_return false;
    if (Clock::now() - sink.quiet_since >= *limit) co_return true;
  }
}

enum class Room { came, stalled, stopped };

// Until the reader's socket can take more, or it has stayed full past the stall limit. A
// transfer whose body has ended waits only to hand over its last bytes: its connection has
// already gone back to the pool, and there is nothing to give up.
asio::awaitable<Room> room_in_socket(Transfer& t) {
  SinkReader& sink = sink_of(t);
  const auto full_since = Clock::now();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer stall(executor);
  for (;;) {
    const auto limit = sink.options.give_up_after;
    const bool may_stall = limit && t.in_multi && !t.body_ended;
    stall.expires_at(may_stall ? full_since + *limit : Clock::time_point::max());
    auto woke = co_await (sink.socket->async_wait(asio::socket_base::wait_write, as_tuple) ||
                          stall.async_wait(as_tuple));
    if (over(t)) co_return Room::stopped;
    if (woke.index() == 0) {
      if (std::get<0>(std::get<0>(woke))) co_return Room::stopped;
      sink.room.note_room_came(sink.socket->native_handle(), sink.options.send_buffer_limit,
                               Clock::now() - full_since, sink.sent_total);
      co_return Room::came;
    }
    if (std::get<0>(std::get<1>(woke))) co_return Room::stopped;
    // The body may have ended meanwhile: then the wait goes on, without a limit.
    if (may_stall && t.in_multi && !t.body_ended) co_return Room::stalled;
  }
}

// Waits for room in the reader's socket, marked full meanwhile (a network change does not cut
// a body whose reader is the one being waited for). False once the sink is over, given up on a
// stalled reader or ended by anything else.
asio::awaitable<bool> wait_for_room(Transfer& t) {
  SinkReader& sink = sink_of(t);
  sink.socket_full = true;
  const Room room = co_await room_in_socket(t);
  if (room == Room::stalled) t.loop->cut_short(t, BodySent::End::reader_stalled);
  if (room != Room::came) co_return false;
  sink.socket_full = false;
  sink.quiet_since = Clock::now();
  co_return true;
}

// Bytes taken from libcurl before the sink was attached go out before any more are asked for.
asio::awaitable<bool> send_backlog(Transfer& t) {
  SinkReader& sink = sink_of(t);
  while (!sink.backlog.empty()) {
    const SendOutcome outcome =
        send_now(sink.socket->native_handle(), sink.backlog.data(), sink.backlog.size());
    sink.backlog.erase(0, outcome.bytes);
    sink.sent_total += outcome.bytes;
    if (outcome.kind == SendOutcome::broken) {
      sink.reader_gone = true;
      t.loop->drop(t, "the reader has gone");
      co_return false;
    }
    if (outcome.kind == SendOutcome::would_block && !co_await wait_for_room(t)) co_return false;
  }
  std::string().swap(sink.backlog);
  co_return true;
}

// The body's way into the socket: the backlog first, then the transfer runs, libcurl's write
// callback sending into the socket, until the socket fills (the transfer pauses and goes on once
// there is room) or the server goes quiet. It ends with the body (hand_over_end) or sooner.
asio::awaitable<void> pump(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  SinkReader& sink = sink_of(t);
  if (over(t) || !co_await send_backlog(t)) co_return;
  if (t.body_ended) {
    hand_over_end(t);
    co_return;
  }
  for (;;) {
    // A chunk libcurl held back is delivered from inside this call: the socket may fill, or the
    // body end, before it returns.
    t.loop->resume(t);
    if (over(t)) co_return;
    while (!sink.socket_full) {
      auto woke = co_await (socket_filled(sink) || server_quiet(sink));
      if (over(t)) co_return;
      if (woke.index() == 0 && !std::get<0>(woke)) co_return;
      if (woke.index() == 1) {
        if (std::get<1>(woke)) t.loop->cut_short(t, BodySent::End::server_went_quiet);
        co_return;
      }
    }
    if (!co_await wait_for_room(t)) co_return;
  }
}

// The reader sends nothing after its request: a read that ends means it has closed or reset its
// connection. A reader that ended its stream with the request is still waiting: its end says
// nothing, and only a failed send can tell that it has gone. True once it has gone; false when
// the watch was cancelled.
asio::awaitable<bool> reader_leaves(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  SinkReader& sink = sink_of(t);
  std::array<char, 64> scrap;
  for (;;) {
    if (over(t)) co_return false;
    auto [error, got] = co_await sink.socket->async_receive(asio::buffer(scrap), as_tuple);
    if (over(t) || error == asio::error::operation_aborted) co_return false;
    if (!error) continue;
    if (error != asio::error::eof || sink.options.end_means_gone) co_return true;
    break;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer forever(executor, Clock::time_point::max());
  co_await forever.async_wait(as_tuple);
  co_return false;
}

// One per sink, from its attachment to its end.
asio::awaitable<void> run_sink(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  auto ended = co_await (pump(transfer) || reader_leaves(transfer));
  if (ended.index() == 1 && std::get<1>(ended) && !over(t)) {
    sink_of(t).reader_gone = true;
    t.loop->drop(t, "the reader has gone");
  }
}

}  // namespace

RoomCheck check_room(std::size_t capacity, std::size_t queued) {
  // The kernel's limit counts its own bookkeeping beside the bytes.
  const std::size_t usable = capacity - capacity / 16;
  const std::size_t room = usable > queued ? usable - queued : 0;
  if (room < 2 * CURL_MAX_WRITE_SIZE) return {true, 0};
  // Half of what is left beyond one chunk: whatever the reader does meanwhile, the next look
  // comes while one more chunk still fits.
  return {false, (room - CURL_MAX_WRITE_SIZE) / 2};
}

std::size_t grown_send_buffer(std::size_t capacity, std::size_t limit, Clock::duration waited,
                              std::uint64_t taken_since_long_wait) {
  if (capacity == 0 || capacity >= limit || waited >= brief_fill) return 0;
  if (taken_since_long_wait < buffers_taken_to_grow * capacity) return 0;
  return std::min(2 * capacity, limit);
}

// A reader that keeps up still fills its socket whenever its process misses a turn on a busy
// machine. The transfer then waits, and the service's bytes pile up in the kernel's receive
// queue, where each byte (with its packet's overhead, most at small packets) takes from the
// window the service may send: on a long, fast path the window has little to spare, and the
// reader's miss costs the whole stream speed. Room for a longer miss lets the transfer run
// through it. A reader that stalls or reads at a media rate leaves its socket full for longer,
// and keeps the buffer it has.
void SocketRoom::note_room_came(int socket, std::size_t limit, Clock::duration waited,
                                std::uint64_t sent_total) {
  if (waited >= brief_fill) sent_at_long_wait_ = sent_total;
  if (cannot_grow_) return;
  const std::size_t wanted =
      grown_send_buffer(capacity_, limit, waited, sent_total - sent_at_long_wait_);
  if (wanted == 0) return;
  // The kernel doubles what it is given, and caps it at net.core.wmem_max.
  int value = static_cast<int>(wanted / 2);
  int capacity = 0;
  socklen_t size = sizeof capacity;
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0 ||
      ::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &capacity, &size) != 0 ||
      static_cast<std::size_t>(capacity) <= capacity_) {
    // Held at the system's limit (net.core.wmem_max): asking again would only cost calls.
    cannot_grow_ = true;
    return;
  }
  capacity_ = static_cast<std::size_t>(capacity);
}

void SocketRoom::measure(int socket) {
  int capacity = 0;
  socklen_t size = sizeof capacity;
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &capacity, &size) == 0 && capacity > 0) {
    capacity_ = static_cast<std::size_t>(capacity);
  }
}

bool SocketRoom::nearly_full(int socket, std::size_t sent) {
  if (capacity_ == 0) return false;
  if (sent < until_look_) {
    until_look_ -= sent;
    return false;
  }
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) {
    capacity_ = 0;
    return false;
  }
  const RoomCheck check = check_room(capacity_, static_cast<std::size_t>(queued));
  until_look_ = check.next_check_after;
  return check.pause;
}

void attach_sink(Transfer& t) {
  SinkReader& sink = sink_of(t);
  sink.read_ahead.start(t.easy.get());
  if (t.body_ended && sink.backlog.empty()) {
    hand_over_end(t);
    return;
  }
  sink.room.measure(sink.socket->native_handle());
  sink.quiet_since = Clock::now();
  sink.filled = std::make_unique<FillSignal>(t.loop->context(), 1);
  spawn_detached(t.loop->context().get_executor(), run_sink(t.shared_from_this()));
}

// Straight into the socket without waiting. What the socket cannot take stays with libcurl
// (the transfer pauses) until it is writable again; libcurl then delivers the same chunk from
// its start, so what was sent of it is skipped.
std::size_t take_into_socket(Transfer& t, const char* data, std::size_t length) {
  SinkReader& sink = sink_of(t);
  if (sink.reader_gone) return 0;
  sink.quiet_since = Clock::now();
  if (!sink.backlog.empty()) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const int socket = sink.socket->native_handle();
  const std::size_t skip = std::min(sink.sent_of_paused, length);
  const SendOutcome outcome = send_now(socket, data + skip, length - skip);
  sink.sent_total += outcome.bytes;
  if (outcome.kind == SendOutcome::broken) {
    sink.reader_gone = true;
    return 0;
  }
  const std::size_t at = skip + outcome.bytes;
  if (at == length) {
    sink.sent_of_paused = 0;
    // A socket that could not take the next chunk whole would leave libcurl holding a copy of
    // it for as long as the reader stalls. Pausing first leaves the next record unread in the
    // service's socket, where it waits anyway.
    if (sink.room.nearly_full(socket, length) &&
        curl_easy_pause(t.easy.get(), CURLPAUSE_ALL) == CURLE_OK) {
      sink.read_ahead.socket_full(t.easy.get());
      t.paused = true;
      sink.socket_full = true;
      sink.filled->try_send(asio::error_code(), true);
      return length;
    }
    sink.read_ahead.socket_took(t.easy.get(), length);
    return length;
  }
  sink.read_ahead.socket_full(t.easy.get());
  sink.sent_of_paused = at;
  t.paused = true;
  sink.socket_full = true;
  sink.filled->try_send(asio::error_code(), true);
  return CURL_WRITEFUNC_PAUSE;
}

void release_socket(SinkReader& sink) {
  std::error_code ignored;
  // Ends the watch on the reader and any wait for room; the coroutine then finds the sink over.
  sink.socket->cancel(ignored);
  if (sink.filled) sink.filled->cancel();
}

}  // namespace zuno::http::detail
