// A response's body sent straight into a reader's socket, without waiting: what the socket
// cannot take pauses the transfer until it is writable again.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/socket_base.hpp>
#include <cerrno>

#include "http/body_reader.h"
#include "http/transfer.h"

namespace zuno::http::detail {
namespace {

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

// Whether the sink's socket may be unable to take one more chunk whole; the kernel is asked
// only when the last answer says it is time.
bool nearly_full(SinkReader& sink, std::size_t sent) {
  if (sink.send_capacity == 0) return false;
  if (sent < sink.until_room_check) {
    sink.until_room_check -= sent;
    return false;
  }
  int queued = 0;
  if (::ioctl(sink.socket->native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) {
    sink.send_capacity = 0;
    return false;
  }
  RoomCheck check = check_room(sink.send_capacity, static_cast<std::size_t>(queued));
  sink.until_room_check = check.next_check_after;
  return check.pause;
}

void sink_writable(const std::shared_ptr<Transfer>& transfer);

// A reader that keeps up still fills its socket whenever its process misses a turn on a busy
// machine. The transfer then waits, and the service's bytes pile up in the kernel's receive
// queue, where each byte (with its packet's overhead, most at small packets) takes from the
// window the service may send: on a long, fast path the window has little to spare, and the
// reader's miss costs the whole stream speed. Room for a longer miss lets the transfer run
// through it. A reader that stalls or reads at a media rate leaves its socket full for longer,
// and keeps the buffer it has.
void grow_send_buffer(SinkReader& sink, Clock::duration waited) {
  if (waited >= brief_fill) sink.sent_at_long_wait = sink.sent_total;
  const std::size_t wanted = grown_send_buffer(sink.send_capacity, sink.send_buffer_limit, waited,
                                               sink.sent_total - sink.sent_at_long_wait);
  if (wanted == 0) return;
  const int fd = sink.socket->native_handle();
  // The kernel doubles what it is given, and caps it at net.core.wmem_max.
  int value = static_cast<int>(wanted / 2);
  int capacity = 0;
  socklen_t size = sizeof capacity;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &capacity, &size) != 0 ||
      static_cast<std::size_t>(capacity) <= sink.send_capacity) {
    sink.send_buffer_limit = 0;
    return;
  }
  sink.send_capacity = static_cast<std::size_t>(capacity);
}

// One timer per sink, set at most once per stall limit rather than at every pause: a reader
// slower than the service fills its socket many times a second.
// A transfer whose body has ended waits only to hand over its last bytes: its connection has
// already gone back to the pool, and there is nothing to give up.
void watch_stall(const std::shared_ptr<Transfer>& transfer) {
  SinkReader& sink = sink_of(*transfer);
  if (!sink.give_up_after || sink.stall_timer_armed || !sink.full_since) return;
  if (!transfer->in_multi || transfer->body_ended) return;
  if (!sink.stall_timer) {
    sink.stall_timer = std::make_unique<asio::steady_timer>(transfer->loop->context());
  }
  sink.stall_timer_armed = true;
  sink.stall_timer->expires_at(*sink.full_since + *sink.give_up_after);
  sink.stall_timer->async_wait([weak = std::weak_ptr(transfer)](const std::error_code& error) {
    auto t = weak.lock();
    if (!t) return;
    SinkReader& sink = sink_of(*t);
    sink.stall_timer_armed = false;
    if (error || !sink.done || t->loop->shut() || !sink.full_since) return;
    if (!t->in_multi || t->body_ended) return;
    if (Clock::now() - *sink.full_since >= *sink.give_up_after) {
      t->loop->give_up(*t, BodySent::End::reader_stalled);
      return;
    }
    watch_stall(t);
  });
}

// While the reader waits for more, the server must send something within the silence limit.
// The timer is set once per limit, not at every byte; when it fires early (bytes came, or the
// reader was the one holding things up) it is set again for the limit after the last of those.
void watch_silence(const std::shared_ptr<Transfer>& transfer) {
  SinkReader& sink = sink_of(*transfer);
  if (!sink.silence_limit) return;
  if (!sink.silence_timer) {
    sink.silence_timer = std::make_unique<asio::steady_timer>(transfer->loop->context());
  }
  sink.silence_timer->expires_at(sink.quiet_since + *sink.silence_limit);
  sink.silence_timer->async_wait([weak = std::weak_ptr(transfer)](const std::error_code& error) {
    auto t = weak.lock();
    if (!t || error) return;
    SinkReader& sink = sink_of(*t);
    if (!sink.done || t->loop->shut() || !t->in_multi || t->body_ended) return;
    const auto now = Clock::now();
    // A full socket or bytes held back for it: the reader is the one to wait for.
    if (sink.waiting_writable || !sink.backlog.empty()) sink.quiet_since = now;
    if (now - sink.quiet_since >= *sink.silence_limit) {
      t->loop->give_up(*t, BodySent::End::server_went_quiet);
      return;
    }
    watch_silence(t);
  });
}

void wait_writable(const std::shared_ptr<Transfer>& transfer) {
  SinkReader& sink = sink_of(*transfer);
  if (sink.waiting_writable) return;
  sink.waiting_writable = true;
  if (!sink.full_since) sink.full_since = Clock::now();
  watch_stall(transfer);
  sink.socket->async_wait(asio::socket_base::wait_write,
                          [weak = std::weak_ptr(transfer)](const std::error_code& error) {
                            auto t = weak.lock();
                            if (!t) return;
                            SinkReader& sink = sink_of(*t);
                            sink.waiting_writable = false;
                            if (!sink.done || t->loop->shut() || error) return;
                            if (sink.full_since) {
                              grow_send_buffer(sink, Clock::now() - *sink.full_since);
                            }
                            sink.full_since.reset();
                            sink.quiet_since = Clock::now();
                            sink_writable(t);
                          });
}

// The socket has room again: what was held back goes first, then the transfer goes on.
void sink_writable(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  SinkReader& sink = sink_of(t);
  if (!sink.backlog.empty()) {
    const SendOutcome outcome =
        send_now(sink.socket->native_handle(), sink.backlog.data(), sink.backlog.size());
    sink.backlog.erase(0, outcome.bytes);
    sink.sent_total += outcome.bytes;
    if (outcome.kind == SendOutcome::would_block) {
      wait_writable(transfer);
      return;
    }
    if (outcome.kind == SendOutcome::broken) {
      sink.reader_gone = true;
      t.loop->abandon(t, "the reader has gone");
      return;
    }
  }
  std::string().swap(sink.backlog);
  if (t.body_ended) {
    hand_over_end(t);
    return;
  }
  t.loop->resume(t);
}

// The reader (the element) sends nothing after its request: a read that ends means it has
// closed or reset its connection, and the transfer is dropped at once. A reader that ended its
// stream with the request is still waiting: its end says nothing, and only a failed send can
// tell that it has gone.
void watch_reader(const std::shared_ptr<Transfer>& transfer) {
  SinkReader& sink = sink_of(*transfer);
  sink.socket->async_receive(
      asio::buffer(sink.scrap),
      [weak = std::weak_ptr(transfer)](const std::error_code& error, std::size_t) {
        auto t = weak.lock();
        if (!t) return;
        SinkReader& sink = sink_of(*t);
        if (!sink.done || t->loop->shut() || error == asio::error::operation_aborted) return;
        if (!error) {
          watch_reader(t);
          return;
        }
        if (error == asio::error::eof && !sink.end_means_gone) return;
        sink.reader_gone = true;
        t->loop->abandon(*t, "the reader has gone");
      });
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

void attach_sink(Transfer& t) {
  auto transfer = t.shared_from_this();
  SinkReader& sink = sink_of(t);
  sink.read_ahead.start(t.easy.get());
  if (t.body_ended && sink.backlog.empty()) {
    hand_over_end(t);
    return;
  }
  int capacity = 0;
  socklen_t size = sizeof capacity;
  if (::getsockopt(sink.socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &capacity, &size) == 0 &&
      capacity > 0) {
    sink.send_capacity = static_cast<std::size_t>(capacity);
  }
  sink.quiet_since = Clock::now();
  watch_reader(transfer);
  watch_silence(transfer);
  sink_writable(transfer);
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
  const std::size_t skip = std::min(sink.sent_of_paused, length);
  const SendOutcome outcome = send_now(sink.socket->native_handle(), data + skip, length - skip);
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
    if (nearly_full(sink, length) && curl_easy_pause(t.easy.get(), CURLPAUSE_ALL) == CURLE_OK) {
      sink.read_ahead.socket_full(t.easy.get());
      t.paused = true;
      wait_writable(t.shared_from_this());
      return length;
    }
    sink.read_ahead.socket_took(t.easy.get(), length);
    return length;
  }
  sink.read_ahead.socket_full(t.easy.get());
  sink.sent_of_paused = at;
  t.paused = true;
  wait_writable(t.shared_from_this());
  return CURL_WRITEFUNC_PAUSE;
}

void release_socket(SinkReader& sink) {
  std::error_code ignored;
  // Ends the watch on the reader and any wait for room.
  sink.socket->cancel(ignored);
  if (sink.stall_timer) sink.stall_timer->cancel();
  if (sink.silence_timer) sink.silence_timer->cancel();
}

}  // namespace zuno::http::detail
