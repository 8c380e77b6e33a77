#include "proxy/relay.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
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

// The media element's end of the relay's connection. It sends nothing after its request, so all
// the relay learns from it is whether it has left and whether it takes more of the body. An
// element that shut down its sending side with the request has already ended its stream: only
// a reset or a full close (the kernel then reports a hang-up) tells that it has gone. Any other
// element has gone once its stream ends. Passed by value: each coroutine holds its own copy.
struct Element {
  asio::ip::tcp::socket& socket;
  bool sender_shut;
};

// Whether the element has left, looking without waiting.
bool has_left(Element element) {
  pollfd watched{.fd = element.socket.native_handle(), .events = POLLRDHUP, .revents = 0};
  if (::poll(&watched, 1, 0) < 0) return false;
  if (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  return !element.sender_shut && (watched.revents & POLLRDHUP) != 0;
}

// Completes when the element leaves; whatever it sends meanwhile is dropped.
asio::awaitable<void> leaves(Element element) {
  if (element.sender_shut) {
    // The reactor reports hang-ups and errors as they happen, not one that came before the wait.
    if (has_left(element)) co_return;
    co_await element.socket.async_wait(asio::socket_base::wait_error, as_tuple);
    co_return;
  }
  std::array<char, 64> scrap;
  for (;;) {
    auto [error, read] = co_await element.socket.async_receive(asio::buffer(scrap), as_tuple);
    if (error) co_return;
  }
}

// Completes once the element's socket has room again, or false when the element has left. A
// socket whose peer has gone is writable too, so room alone does not mean that it reads on.
asio::awaitable<bool> takes_more(Element element) {
  auto outcome = co_await (element.socket.async_wait(asio::socket_base::wait_write, as_tuple) ||
                           leaves(element));
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome)) && !has_left(element);
}

// Waits `delay`, unless the element leaves first: false then.
asio::awaitable<bool> stays_for(Element element, Clock::duration delay) {
  asio::steady_timer timer(element.socket.get_executor(), delay);
  auto outcome = co_await (timer.async_wait(as_tuple) || leaves(element));
  co_return outcome.index() == 0;
}

// Closing the element's socket while bytes it has not read wait in the kernel would leave them
// to an orphaned socket, which the kernel resets first when memory for TCP runs short: the
// element would see its body cut a few kilobytes before its end. The relay's end stays open,
// its sending side shut, until the element's side has taken every byte (or reset), for at most
// this long. Its queue is looked at, not the element's close: an element that shut its sending
// side with the request looks the same whether it reads on or has closed.
constexpr std::chrono::milliseconds unread_tail_limit = keep_trying;
constexpr std::chrono::milliseconds first_tail_look{10};
constexpr std::chrono::milliseconds longest_tail_look{500};

std::size_t unsent_bytes(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::size_t>(unsent);
}

asio::awaitable<void> element_reads_the_rest(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  if (unsent_bytes(fd) == 0) co_return;
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  asio::steady_timer look(socket.get_executor());
  const auto until = Clock::now() + unread_tail_limit;
  for (auto wait = std::chrono::milliseconds(first_tail_look);
       unsent_bytes(fd) > 0 && Clock::now() < until; wait = std::min(2 * wait, longest_tail_look)) {
    look.expires_after(wait);
    co_await look.async_wait(as_tuple);
  }
}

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

// The loop that holds an idle connection to the service for the relay's next request, when
// that is not `here`. A relay just `placed` on its loop stays there for that one request.
std::optional<asio::any_io_executor> loop_elsewhere(const RelayState& state,
                                                    const asio::any_io_executor& here,
                                                    bool& placed) {
  if (std::exchange(placed, false)) return std::nullopt;
  return http::client().loop_holding_idle_connection(state.request.target, here);
}

asio::awaitable<std::optional<http::Response>> first_answer(RelayState& state, Element element);
asio::awaitable<std::optional<http::Response>> continuation(RelayState& state, Element element);
asio::awaitable<bool> body_to_element(RelayState& state, Element element, http::Response& upstream);

// Runs the relay on this loop until it ends, or until its next request would find an idle
// connection to the service only on another loop: that loop is returned, with nothing of the
// step done yet. A relay just `placed` on its loop stays there for its next request. The
// service's first answer comes once; then, as long as the body can be continued, its rest is
// asked for each time the element reads on.
asio::awaitable<std::optional<asio::any_io_executor>> relay_steps(RelayState& state,
                                                                  asio::ip::tcp::socket& socket,
                                                                  bool placed) {
  const auto here = co_await asio::this_coro::executor;
  const Element element{socket, state.request.sender_shut};
  if (!state.head_written) {
    if (auto there = loop_elsewhere(state, here, placed)) co_return there;
    std::optional<http::Response> upstream = co_await first_answer(state, element);
    if (!upstream || !co_await body_to_element(state, element, *upstream)) co_return std::nullopt;
  }
  for (;;) {
    if (!co_await takes_more(element)) co_return std::nullopt;
    // A stalled element's time to keep trying starts when it reads again.
    if (state.stalled) {
      state.stalled = false;
      state.keep_trying_until = Clock::now() + keep_trying;
    }
    if (auto next_loop = loop_elsewhere(state, here, placed)) co_return next_loop;
    std::optional<http::Response> rest = co_await continuation(state, element);
    if (!rest || !co_await body_to_element(state, element, *rest)) co_return std::nullopt;
  }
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

// The head the element gets for the service's answer.
std::string element_head(const http::Response& upstream, const ProxyRequest& request) {
  std::array<std::optional<std::string_view>, copied_header_names.size()> copied;
  for (std::size_t i = 0; i < copied.size(); ++i)
    copied[i] = upstream.header(copied_header_names[i]);
  std::optional<std::string_view> allowed_origin;
  if (request.allowed_origin) allowed_origin = *request.allowed_origin;
  return compose_response_head(upstream.status(), allowed_origin, copied);
}

// The service's answer to the element's request, whose head this writes (or the 502 when there
// is none). None when the relay ends here.
asio::awaitable<std::optional<http::Response>> first_answer(RelayState& state, Element element) {
  // While the service has not answered, the element may give up: the transfer goes with it.
  // A first attempt cut short because the element left is not retried on the direct route.
  http::Request request = upstream_request(state.request, state.token);
  auto outcome = co_await (send_to_service(std::move(request)) || leaves(element));
  if (outcome.index() != 0) co_return std::nullopt;
  Result<http::Response, NoResponse> response = std::get<0>(std::move(outcome));
  if (!response) {
    co_await asio::async_write(element.socket, asio::buffer(bad_gateway_response), as_tuple);
    co_return std::nullopt;
  }
  http::Response upstream = std::move(response).value();
  std::string head = element_head(upstream, state.request);
  auto [head_error, head_written] =
      co_await asio::async_write(element.socket, asio::buffer(head), as_tuple);
  if (head_error) co_return std::nullopt;
  state.head_written = true;
  state.body = resumable_body(facts_of(upstream));
  state.origin = upstream.origin();
  std::error_code ignored;
  element.socket.set_option(asio::socket_base::send_buffer_size(element_send_buffer), ignored);
  co_return upstream;
}

// The user signed out since the token was copied: it is never sent again.
bool token_withdrawn(const RelayState& state) {
  return !state.token.empty() && token_store().withdrawals() != state.withdrawals;
}

// The rest of the body, from the origin that gave the first part and only while it is the same
// representation (see continues); none when it cannot be had, and the element then sees a short
// body. An attempt without an answer is tried again, a fresh one at least every attempt_limit,
// as the gate allows, until the relay's time to keep trying is over.
asio::awaitable<std::optional<http::Response>> continuation(RelayState& state, Element element) {
  ContinuationGate& gate = continuation_gate();
  for (;;) {
    if (token_withdrawn(state)) co_return std::nullopt;
    const auto started = Clock::now();
    if (started >= state.keep_trying_until) co_return std::nullopt;
    if (!gate.admit(started)) {
      if (!co_await stays_for(element, gate_poll)) co_return std::nullopt;
      continue;
    }
    asio::steady_timer limit(element.socket.get_executor(),
                             std::min(started + attempt_limit, state.keep_trying_until));
    // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
    http::Request rest_request = continuation_request(state.request, state.token, *state.body);
    auto outcome = co_await (send_to_service(std::move(rest_request)) || leaves(element) ||
                             limit.async_wait(as_tuple));
    if (outcome.index() == 1) {
      gate.settle(ContinuationGate::Outcome::dropped);
      co_return std::nullopt;
    }
    if (outcome.index() == 2 || !std::get<0>(outcome)) {
      gate.settle(ContinuationGate::Outcome::unanswered);
      const auto next_attempt = started + attempt_limit;
      if (Clock::now() < next_attempt && !co_await stays_for(element, next_attempt - Clock::now()))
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

// The body goes from the service's socket to the element's on this thread as it arrives; the
// transfer pauses while the element's socket is full and ends when the element leaves. A body
// that can be continued lets its connection go when the element stalls, and is asked for again
// when the service breaks it off or goes quiet; the element sees one body whatever happened in
// between, or a short one when the rest could not be had. True when the rest is to be asked
// for.
asio::awaitable<bool> body_to_element(RelayState& state, Element element,
                                      http::Response& upstream) {
  http::SinkOptions sink;
  sink.send_buffer_limit = element_send_buffer_limit;
  sink.end_means_gone = !element.sender_shut;
  if (state.body) {
    sink.give_up_after = stall_before_letting_go;
    sink.silence_limit = silence_limit;
  }
  auto sent = co_await upstream.send_body_to(element.socket, sink);
  co_return sent&& plan_continuation(state, *sent);
}

void move_relay(RelayState state, asio::ip::tcp::socket& socket, asio::any_io_executor there);

asio::awaitable<void> relay_moved(RelayState state, int fd) {
  unique_fd owned(fd);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  socket.assign(asio::ip::tcp::v4(), owned.get(), error);
  if (error) co_return;
  owned.release();
  if (auto there = co_await relay_steps(state, socket, true)) {
    move_relay(std::move(state), socket, *there);
    co_return;
  }
  co_await element_reads_the_rest(socket);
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
  if (auto there = co_await relay_steps(state, socket, false)) {
    move_relay(std::move(state), socket, *there);
    co_return;
  }
  co_await element_reads_the_rest(socket);
}

}  // namespace zuno
