#include "proxy/relay.h"

#include <poll.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "base/runtime.h"
#include "base/unique_fd.h"
#include "bridge/service_request.h"
#include "bridge/token_store.h"
#include "proxy/body_resume.h"
#include "proxy/continuation_gate.h"
#include "proxy/response_head.h"

namespace zuno {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// The element's socket is on loopback, where a round trip costs nothing, so a fixed buffer
// caps nothing; left to the kernel it would grow to megabytes and keep them while the element
// stalls. The kernel doubles it for its own bookkeeping.
constexpr int element_send_buffer = 128 * 1024;
// An element that keeps up has it doubled, to 512 KiB as the kernel counts it, to ride out its
// process missing a turn at full speed (see SinkOptions::send_buffer_limit); one that stalls or
// reads at its media's rate keeps the above.
constexpr std::size_t element_send_buffer_limit = 4 * element_send_buffer;
// The connection to the service keeps the kernel's automatic window, which a link with a round
// trip needs to run at full speed (a fixed 128 KiB held a 50 ms link to 3 MB/s). The window's
// bytes wait in the kernel while the element stalls, so a stream whose element stays stalled
// this long lets its connection go and continues later with a range request.
constexpr std::chrono::milliseconds stall_before_letting_go{1000};
// A media element never asks again for what a broken-off body lost: the relay does, on a new
// connection. A path that went dead sends nothing and tells nothing; no byte for this long
// while the element waits counts as broken off.
constexpr std::chrono::milliseconds silence_limit{10000};
// How long after the last byte a broken-off body is still asked for; then the element sees a
// short body, as when the service breaks off, and the page can offer to try again.
constexpr std::chrono::milliseconds keep_trying{60000};
// An attempt that has no answer by then gives way to a fresh one: the kernel's own back-off of
// a connection's SYNs would leave gaps of 4-8 s.
constexpr std::chrono::milliseconds attempt_limit = ContinuationGate::probe_spacing;
// How often a continuation that the gate holds back asks again.
constexpr std::chrono::milliseconds gate_poll{200};

// Whether the element has closed or reset its connection, looking without waiting. A socket
// whose peer has gone is writable too, so room alone does not mean that the element reads on.
// An element that shut down its sending side with the request has already ended its stream, so
// only a reset or a full close (the kernel then reports a hang-up) tells that it has gone.
bool element_gone(asio::ip::tcp::socket& socket, bool sender_shut) {
  pollfd watched{.fd = socket.native_handle(), .events = POLLRDHUP, .revents = 0};
  if (::poll(&watched, 1, 0) < 0) return false;
  if (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  return !sender_shut && (watched.revents & POLLRDHUP) != 0;
}

// Completes when the element closes or resets its connection. It sends nothing after its
// request, so whatever else arrives is dropped. An element that shut down its sending side with
// the request has nothing more to tell; it waits for the answer until it closes for good.
asio::awaitable<void> element_closes(asio::ip::tcp::socket& socket, bool sender_shut) {
  if (sender_shut) {
    // The reactor reports hang-ups and errors as they happen, not one that came before the wait.
    if (element_gone(socket, true)) co_return;
    co_await socket.async_wait(asio::socket_base::wait_error, as_tuple);
    co_return;
  }
  std::array<char, 64> scrap;
  for (;;) {
    auto [error, read] = co_await socket.async_receive(asio::buffer(scrap), as_tuple);
    if (error) co_return;
  }
}

// Completes once the element's socket has room again, or false when the element has left.
asio::awaitable<bool> element_takes_more(asio::ip::tcp::socket& socket, bool sender_shut) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (socket.async_wait(asio::socket_base::wait_write, as_tuple) ||
                           element_closes(socket, sender_shut));
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome)) &&
      !element_gone(socket, sender_shut);
}

// Waits `delay`, unless the element leaves first: false then.
asio::awaitable<bool> element_waits(asio::ip::tcp::socket& socket, bool sender_shut,
                                    Clock::duration delay) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), delay);
  auto outcome = co_await (timer.async_wait(as_tuple) || element_closes(socket, sender_shut));
  co_return outcome.index() == 0;
}

// Sends the service's request, unless the element leaves first: then the transfer goes with it.
asio::awaitable<std::optional<Result<http::Response, NoResponse>>> send_while_element_stays(
    http::Request upstream, asio::ip::tcp::socket& socket, bool sender_shut) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome =
      co_await (send_to_service(std::move(upstream)) || element_closes(socket, sender_shut));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

BodyFacts facts_of(const http::Response& response) {
  return BodyFacts{.status = response.status(),
                   .content_length = response.header("content-length"),
                   .content_range = response.header("content-range"),
                   .accept_ranges = response.header("accept-ranges"),
                   .etag = response.header("etag"),
                   .last_modified = response.header("last-modified"),
                   .date = response.header("date"),
                   .content_encoding = response.header("content-encoding")};
}

}  // namespace

http::Request upstream_request(const ProxyRequest& request, std::string_view token) {
  ServiceCall call;
  call.url = request.target;
  call.token = token;
  http::Request upstream = service_request(std::move(call));
  if (request.range) upstream.headers.push_back({"Range", *request.range});
  return upstream;
}

http::Request continuation_request(const ProxyRequest& request, std::string_view token,
                                   const ResumableBody& body) {
  ProxyRequest rest = request;
  rest.range = remaining_range(body);
  http::Request upstream = upstream_request(rest, token);
  upstream.headers.push_back({"If-Range", body.validator});
  return upstream;
}

namespace {

// A relay between its steps: what the element asked, the token copy that every request of the
// relay carries, and how far the body got.
struct RelayState {
  ProxyRequest request;
  std::string token;
  // The store's withdrawals when the token was copied.
  std::uint64_t withdrawals = 0;
  bool head_written = false;
  // Set with the head when the body can be continued; `origin` is where its answer came from.
  std::optional<ResumableBody> body;
  std::string origin;
  // The body stopped because the element stalled: its continuation waits for the element.
  bool stalled = false;
  // Until when a broken-off body is asked for again.
  Clock::time_point keep_trying_until{};
};

// The user signed out since the token was copied: it is never sent again.
bool token_withdrawn(const RelayState& state) {
  return !state.token.empty() && token_store().withdrawals() != state.withdrawals;
}

// The service's answer to the element's request, whose head this writes (or the 502 when there
// is none). None when the relay ends here.
asio::awaitable<std::optional<http::Response>> first_response(RelayState& state,
                                                              asio::ip::tcp::socket& socket) {
  // While the service has not answered, the element may give up: the transfer goes with it.
  // A first attempt cut short because the element left is not retried on the direct route.
  auto response = co_await send_while_element_stays(upstream_request(state.request, state.token),
                                                    socket, state.request.sender_shut);
  if (!response) co_return std::nullopt;
  if (!*response) {
    co_await asio::async_write(socket, asio::buffer(bad_gateway_response), as_tuple);
    co_return std::nullopt;
  }
  http::Response upstream = std::move(*response).value();
  std::array<std::optional<std::string_view>, copied_header_names.size()> copied;
  for (std::size_t i = 0; i < copied.size(); ++i)
    copied[i] = upstream.header(copied_header_names[i]);
  std::optional<std::string_view> allowed_origin;
  if (state.request.allowed_origin) allowed_origin = *state.request.allowed_origin;
  std::string head = compose_response_head(upstream.status(), allowed_origin, copied);
  auto [head_error, head_written] =
      co_await asio::async_write(socket, asio::buffer(head), as_tuple);
  if (head_error) co_return std::nullopt;
  state.head_written = true;
  state.body = resumable_body(facts_of(upstream));
  state.origin = upstream.origin();
  std::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(element_send_buffer), ignored);
  co_return upstream;
}

// The rest of the body, from the origin that gave the first part and only while it is the same
// representation (see continues); none when it cannot be had, and the element then sees a short
// body. An attempt without an answer is tried again, a fresh one at least every attempt_limit,
// as the gate allows, until the relay's time to keep trying is over.
asio::awaitable<std::optional<http::Response>> continuation(RelayState& state,
                                                            asio::ip::tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  const bool shut = state.request.sender_shut;
  ContinuationGate& gate = continuation_gate();
  for (;;) {
    if (token_withdrawn(state)) co_return std::nullopt;
    const auto started = Clock::now();
    if (started >= state.keep_trying_until) co_return std::nullopt;
    if (!gate.admit(started)) {
      if (!co_await element_waits(socket, shut, gate_poll)) co_return std::nullopt;
      continue;
    }
    asio::steady_timer limit(socket.get_executor(),
                             std::min(started + attempt_limit, state.keep_trying_until));
    // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
    http::Request rest_request = continuation_request(state.request, state.token, *state.body);
    auto outcome = co_await (send_to_service(std::move(rest_request)) ||
                             element_closes(socket, shut) || limit.async_wait(as_tuple));
    if (outcome.index() == 1) {
      gate.settle(ContinuationGate::Outcome::dropped);
      co_return std::nullopt;
    }
    if (outcome.index() == 2 || !std::get<0>(outcome)) {
      gate.settle(ContinuationGate::Outcome::unanswered);
      const auto next_attempt = started + attempt_limit;
      if (Clock::now() < next_attempt &&
          !co_await element_waits(socket, shut, next_attempt - Clock::now()))
        co_return std::nullopt;
      continue;
    }
    gate.settle(ContinuationGate::Outcome::answered);
    http::Response rest = std::move(std::get<0>(outcome)).value();
    if (rest.origin() != state.origin || !continues(*state.body, facts_of(rest)))
      co_return std::nullopt;
    co_return rest;
  }
}

// After the body stopped at `sent`: whether the rest is to be asked for, and until when.
bool plan_continuation(RelayState& state, const http::BodySent& sent) {
  using End = http::BodySent::End;
  if (sent.end == End::whole || !state.body) return false;
  state.body->next += sent.bytes;
  if (state.body->next > state.body->last) return false;
  state.stalled = sent.end == End::reader_stalled;
  // The last byte came a silence limit ago when the server went quiet; a stalled element's
  // time starts when it reads again.
  state.keep_trying_until = Clock::now() + keep_trying;
  if (sent.end == End::server_went_quiet) state.keep_trying_until -= silence_limit;
  return true;
}

// Runs the relay on this loop until it ends, or until its next request would find an idle
// connection to the service only on another loop: that loop is returned, with nothing of the
// step done yet. A relay just `placed` on its loop stays there for its next request.
asio::awaitable<std::optional<asio::any_io_executor>> relay_steps(RelayState& state,
                                                                  asio::ip::tcp::socket& socket,
                                                                  bool placed) {
  const auto here = co_await asio::this_coro::executor;
  const bool shut = state.request.sender_shut;
  for (;;) {
    if (state.head_written) {
      if (!co_await element_takes_more(socket, shut)) co_return std::nullopt;
      if (state.stalled) {
        state.stalled = false;
        state.keep_trying_until = Clock::now() + keep_trying;
      }
    }
    if (!placed) {
      if (auto there = http::client().loop_holding_idle_connection(state.request.target, here))
        co_return there;
    }
    placed = false;
    std::optional<http::Response> upstream;
    if (state.head_written) {
      upstream = co_await continuation(state, socket);
    } else {
      upstream = co_await first_response(state, socket);
    }
    if (!upstream) co_return std::nullopt;
    // The body goes from the service's socket to the element's on this thread as it arrives;
    // the transfer pauses while the element's socket is full and ends when the element leaves.
    // A body that can be continued lets its connection go when the element stalls, and is
    // asked for again when the service breaks it off or goes quiet; the element sees one body
    // whatever happened in between, or a short one when the rest could not be had.
    http::SinkOptions sink;
    sink.end_means_gone = !shut;
    sink.send_buffer_limit = element_send_buffer_limit;
    if (state.body) {
      sink.give_up_after = stall_before_letting_go;
      sink.silence_limit = silence_limit;
    }
    auto sent = co_await upstream->send_body_to(socket, sink);
    if (!sent || !plan_continuation(state, *sent)) co_return std::nullopt;
  }
}

void move_relay(RelayState state, asio::ip::tcp::socket& socket, asio::any_io_executor there);

asio::awaitable<void> relay_moved(RelayState state, int fd) {
  unique_fd owned(fd);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  socket.assign(asio::ip::tcp::v4(), owned.get(), error);
  if (error) co_return;
  owned.release();
  if (auto there = co_await relay_steps(state, socket, true))
    move_relay(std::move(state), socket, *there);
}

// The element's connection and the relay's state go on as a task of the loop `there`; the
// socket left here no longer holds the connection.
void move_relay(RelayState state, asio::ip::tcp::socket& socket, asio::any_io_executor there) {
  std::error_code error;
  const int fd = socket.release(error);
  if (error) return;
  spawn_detached(std::move(there), relay_moved(std::move(state), fd));
}

}  // namespace

asio::awaitable<void> relay_media(ProxyRequest request, asio::ip::tcp::socket& socket) {
  // One copy for both attempts and every continuation; the store's lock is held only while
  // copying.
  RelayState state;
  state.request = std::move(request);
  state.withdrawals = token_store().withdrawals();
  state.token = token_store().current();
  if (auto there = co_await relay_steps(state, socket, false))
    move_relay(std::move(state), socket, *there);
}

}  // namespace zuno
