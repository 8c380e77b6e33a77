// One profile on one loop. A transfer's life: its hops start, their heads and bodies arrive,
// the reader pauses and resumes it, a hop ends (in a redirect, the end of the body or a
// failure), or the reader lets it go. Then the loop's spare easy handles and its share of the
// profile's idle connections. How the body reaches its reader is body_reader.cpp's.
#include "http/profile_loop.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <limits>
#include <unordered_set>

#include "base/text.h"
#include "http/curl_error.h"
#include "http/easy_setup.h"
#include "http/proxy_environment.h"
#include "http/redirect_policy.h"
#include "http/transfer.h"

namespace zuno::http::detail {
namespace {

// How much of one transfer's body a loop takes before it lets its other work run. A small
// multiple of libcurl's chunk, so that pausing and resuming costs little beside the bytes.
constexpr std::size_t body_bytes_per_turn = 8 * CURL_MAX_WRITE_SIZE;

}  // namespace

// ---- start ----

void ProfileLoop::start(const std::shared_ptr<Transfer>& transfer) {
  if (shut_) {
    fail_head(*transfer,
              Error{ErrorKind::request, transfer->request.url, {"the client has been shut down"}});
    return;
  }
  start_hop(transfer);
}

void ProfileLoop::start_hop(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  std::optional<long> timeout_ms;
  if (t.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
    if (left.count() <= 0) {
      fail_head(t, Error{ErrorKind::timeout, t.request.url, {"the request's time limit ran out"}});
      return;
    }
    timeout_ms = static_cast<long>(left.count());
  }
  const std::string proxy =
      core_->direct ? std::string() : proxy_for(t.target.scheme, t.target.host);
  t.easy = take_easy();
  t.header_lines = CurlSlist();
  t.head = ResponseHeadReader();
  t.redirect_head = false;
  t.error_text[0] = '\0';
  if (!t.easy) {
    fail_head(t, Error{ErrorKind::request, t.request.url, {"out of memory"}});
    return;
  }
  if (t.form && t.form->body.arriving()) {
    // Called from whichever thread the file's bytes arrive on: it only hands the resume over
    // to this loop.
    t.form->wake = [weak = std::weak_ptr<Transfer>(transfer), executor = context().get_executor()] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock(); t && !t->loop->shut()) t->loop->resume_sending(*t);
      });
    };
  }
  const Hop hop{.request = t.request,
                .form = t.form ? &*t.form : nullptr,
                .proxy = proxy,
                .timeout_ms = timeout_ms,
                .owner = &t,
                .error_text = t.error_text,
                .header_lines = t.header_lines};
  if (!configure_hop(t.easy.get(), hop)) {
    fail_head(t, Error{ErrorKind::builder, t.request.url, {"the request could not be configured"}});
    return;
  }
  if (curl_.add(t.easy.get()) != CURLM_OK) {
    fail_head(t, Error{ErrorKind::request, t.request.url, {"the request could not be queued"}});
    return;
  }
  t.in_multi = true;
  CURL* easy = t.easy.get();
  active_.emplace(easy, std::move(transfer));
}

// ---- bytes ----

// CURLOPT_HEADERFUNCTION: reads the head and hands over the final one. libcurl reports a
// timeout the same way before and after the head, so this hand-over is what tells "no
// response" from "the body failed".
std::size_t ProfileLoop::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.loop->drain_.note_received(t);
  switch (t.head.read(std::string_view(data, length))) {
    case ResponseHeadReader::Line::status:
      // A connection a sink's transfer left without read-ahead gets it back with its next
      // request.
      set_read_ahead(t.easy.get(), true);
      break;
    case ResponseHeadReader::Line::head_ended: {
      bool has_location = false;
      for (const Header& header : t.head.fields()) {
        if (equals_ignoring_ascii_case(header.name, "Location")) has_location = true;
      }
      if (is_followed_redirect(t.head.status(), has_location)) {
        t.redirect_head = true;
        break;
      }
      t.head_handed_over = true;
      if (t.head_waiter) {
        std::exchange(t.head_waiter, {}).complete(Head{t.head.status(), t.head.take_fields()});
      }
      break;
    }
    default:
      break;
  }
  return length;
}

// CURLOPT_WRITEFUNCTION: the final response's body goes to its reader, which may pause the
// transfer, so that a slow reader holds back the sender instead of filling memory.
std::size_t ProfileLoop::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.loop->drain_.note_received(t);
  // Bodies of redirects are read and dropped so that their connection stays reusable.
  if (!t.head_handed_over) return length;
  const std::size_t taken = take_body(t, data, length);
  if (taken == length) t.loop->take_turn_share(t, length);
  return taken;
}

// libcurl reads on for as long as a connection's socket stays readable (up to a hundred chunks
// for one event), and the TLS drain passes over it again after the event: a body that arrives
// as fast as the loop takes it would hold the loop for megabytes at a time, while every other
// connection of the loop (a fresh request's handshake, the accept loop) waits. After its share
// the transfer pauses and goes on from the back of the loop's queue, behind what became ready
// meanwhile.
void ProfileLoop::take_turn_share(Transfer& t, std::size_t bytes) {
  t.taken_this_turn += bytes;
  if (t.taken_this_turn < body_bytes_per_turn || t.paused || !t.in_multi) return;
  // Pausing from inside the write callback leaves the next bytes in the socket (or in the TLS
  // layer, which resume drains).
  if (curl_easy_pause(t.easy.get(), CURLPAUSE_RECV) != CURLE_OK) return;
  t.paused = true;
  t.yielding = true;
  asio::post(context(), [weak = std::weak_ptr(t.shared_from_this())] {
    auto t = weak.lock();
    // Resumed meanwhile by its reader, or paused again for it: the reader decides now.
    if (!t || t->loop->shut() || !t->yielding) return;
    t->loop->resume(*t);
  });
}

// ---- pause and resume ----

// A transfer pauses inside on_body when its reader cannot take more (take_body answers
// CURL_WRITEFUNC_PAUSE, or the sink pauses it); the reader's next ask resumes it here.
void ProfileLoop::resume(Transfer& t) {
  // Every resume comes from the loop's queue, never from inside libcurl: the share starts anew.
  t.yielding = false;
  t.taken_this_turn = 0;
  if (!t.paused || !t.in_multi) return;
  t.paused = false;
  // A chunk libcurl held back is delivered from inside this call.
  CURLcode code = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
  if (code != CURLE_OK && t.in_multi) {
    // The held chunk could not be delivered (the reader has gone): libcurl ends the transfer
    // without ever reporting it as done, so it ends here.
    end_hop(t.shared_from_this(), code);
    return;
  }
  // Records that arrived before the pause may wait inside the TLS layer, and libcurl's own look
  // at the quiet socket after resuming would not find them.
  if (!t.paused && t.in_multi) {
    drain_.note_received(t);
    drain_.drain_soon();
  }
}

// A form whose file is still arriving pauses its transfer in the read callback when it has sent
// all that has arrived; the file's next bytes resume it here. The receiving side stays paused
// if its reader had paused it.
void ProfileLoop::resume_sending(Transfer& t) {
  if (!t.form || !t.form->waiting || !t.in_multi) return;
  t.form->waiting = false;
  CURLcode code = curl_easy_pause(t.easy.get(), t.paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  if (code != CURLE_OK && t.in_multi) end_hop(t.shared_from_this(), code);
}

// ---- end ----

void ProfileLoop::on_hop_done(CURL* easy, CURLcode code) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  if (code == CURLE_OK) curl_.note_idle(easy, found->second->pool_key);
  end_hop(found->second, code);
}

// A hop has ended: a redirect is followed, a hop without a final head fails the wait for it,
// and otherwise the body has ended.
void ProfileLoop::end_hop(std::shared_ptr<Transfer> transfer, CURLcode code) {
  Transfer& t = *transfer;
  std::optional<Error> error;
  if (code != CURLE_OK) error = error_for(t, code);
  release_easy(t);
  if (!t.head_handed_over) {
    if (code == CURLE_OK && t.redirect_head) {
      follow_redirect(std::move(transfer));
      return;
    }
    if (!error) error = Error{ErrorKind::request, t.request.url, {"the server sent no response"}};
    fail_head(t, std::move(*error));
    return;
  }
  t.body_ended = true;
  if (error) {
    auto* sink = std::get_if<SinkReader>(&t.body);
    t.broke_off = !(sink && sink->reader_gone);
    t.failure = t.broke_off ? std::move(*error)
                            : Error{ErrorKind::body, t.request.url, {"the reader has gone"}};
  }
  hand_over_end(t);
}

void ProfileLoop::follow_redirect(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  auto location = resolve_location(t.target, t.head.fields());
  const std::string method_before = t.request.method;
  auto to = next_hop(t.request, t.target, t.head.status(), location, t.redirects);
  if (!to) {
    fail_head(t, std::move(to).error());
    return;
  }
  // A hop that became a GET sends no form either.
  if (t.request.method != method_before) t.form.reset();
  ++t.redirects;
  t.target = std::move(to).value();
  t.pool_key = connection_key(t.target);
  start_hop(std::move(transfer));
}

void ProfileLoop::fail_head(Transfer& t, Error error) {
  if (t.head_waiter) {
    std::exchange(t.head_waiter, {}).complete(HeadResult::failure(std::move(error)));
  }
}

Error ProfileLoop::error_for(Transfer& t, CURLcode code) {
  curl_off_t ready = 0;
  if (t.easy) curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &ready);
  TransferProgress progress{.head_arrived = t.head_handed_over,
                            .connection_ready = ready != 0,
                            .request_limit_over = t.deadline && Clock::now() >= *t.deadline};
  Error error{error_kind(code, progress), t.request.url, {curl_easy_strerror(code)}};
  if (t.error_text[0] != '\0' && error.causes.front() != t.error_text) {
    error.causes.emplace_back(t.error_text);
  }
  return error;
}

// ---- cancellation ----

void ProfileLoop::drop(Transfer& t, const std::string& why) {
  auto keep = release_easy(t);
  Error error{ErrorKind::request, t.request.url, {why}};
  fail_head(t, error);
  if (!t.body_ended) {
    t.body_ended = true;
    if (t.head_handed_over) error.kind = ErrorKind::body;
    t.failure = error;
  }
  if (auto* sink = std::get_if<SinkReader>(&t.body)) sink->backlog.clear();
  hand_over_end(t);
}

// The connection closes (the service's unread bytes go with it) and the sink reports how far
// it got. What was held back for the socket was never sent and does not count.
void ProfileLoop::cut_short(Transfer& t, BodySent::End why) {
  auto keep = release_easy(t);
  t.body_ended = true;
  t.failure = Error{ErrorKind::body,
                    t.request.url,
                    {why == BodySent::End::reader_stalled ? "the reader stalled"
                     : why == BodySent::End::path_changed ? "the network changed"
                                                          : "the server sent nothing more"}};
  SinkReader& sink = std::get<SinkReader>(t.body);
  std::string().swap(sink.backlog);
  release_socket(sink);
  std::exchange(sink.done, {}).complete(BodySent{.bytes = sink.sent_total, .end = why});
}

// ---- the network changed ----

namespace {

// The machine's own addresses now, as libcurl names a connection's local address.
std::unordered_set<std::string> local_addresses() {
  std::unordered_set<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, address, text, sizeof text)) found.insert(text);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

// Connections into a path that is gone send nothing and tell nothing: a new connection is the
// cure, so no idle one is reused, and a body that waits on one is cut short now rather than
// after its silence limit. A body whose bytes still flow keeps its connection unless its local
// address has gone.
void ProfileLoop::on_network_change() {
  curl_.end_idle(std::numeric_limits<int>::max(), std::chrono::steady_clock::duration::zero());
  constexpr auto waiting_for = std::chrono::milliseconds(500);
  const auto addresses = local_addresses();
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Transfer>> cut;
  for (const auto& [easy, transfer] : active_) {
    auto* sink = std::get_if<SinkReader>(&transfer->body);
    if (!sink || !sink->done || transfer->body_ended) continue;
    char* local = nullptr;
    const bool address_gone = curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local) == CURLE_OK &&
                              local && *local && !addresses.contains(local);
    // A reader whose socket is full is the one being waited for, not the server.
    const bool waiting_for_bytes = !sink->socket_full && now - sink->quiet_since >= waiting_for;
    if (address_gone || waiting_for_bytes) cut.push_back(transfer);
  }
  for (const auto& transfer : cut) cut_short(*transfer, BodySent::End::path_changed);
}

// Takes the transfer out of libcurl, which closes a connection it was still using, and keeps
// its handle for the next hop or transfer.
std::shared_ptr<Transfer> ProfileLoop::release_easy(Transfer& t) {
  auto self = t.shared_from_this();
  if (t.in_multi) {
    t.in_multi = false;
    curl_.remove(t.easy.get());
    active_.erase(t.easy.get());
  }
  give_back(std::move(t.easy));
  return self;
}

// ---- the loop's handles and connections ----

ProfileLoop::ProfileLoop(asio::io_context& context, std::shared_ptr<ProfileCore> core)
    : core_(std::move(core)),
      curl_(
          context, [this](CURL* easy, CURLcode code) { on_hop_done(easy, code); },
          [this] { drain_.drain(); }, [this] { publish_idle(); }),
      drain_(context, curl_),
      trim_timer_(context) {}

ProfileLoop::~ProfileLoop() {
  shut_down();
}

void ProfileLoop::shut_down() {
  if (shut_) return;
  shut_ = true;
  trim_timer_.cancel();
  drain_.stop();
  core_->idle.publish(&context(), {});
  for (auto& [easy, transfer] : active_) {
    curl_.remove(easy);
    transfer->in_multi = false;
  }
  active_.clear();
  spare_easy_.clear();
}

CurlEasy ProfileLoop::take_easy() {
  if (!spare_easy_.empty()) {
    CurlEasy easy = std::move(spare_easy_.back());
    spare_easy_.pop_back();
    return easy;
  }
  CurlEasy easy =
      new_easy_handle(core_->share.get(), &ProfileLoop::on_header, &ProfileLoop::on_body);
  if (easy) curl_.adopt(easy.get());
  return easy;
}

void ProfileLoop::give_back(CurlEasy easy) {
  if (easy && !shut_ && spare_easy_.size() < max_spare_easy) {
    spare_easy_.push_back(std::move(easy));
  }
}

void ProfileLoop::publish_idle() {
  if (shut_) return;
  core_->idle.publish(&context(), curl_.idle_by_origin());
  if (core_->idle.over_limit() > 0 && curl_.idle_count() > 0) trim_idle_soon();
}

// Connections that have stayed idle for a while beyond the profile's limit are ended here, the
// longest idle first; a burst of requests reuses its connections before they are looked at.
void ProfileLoop::trim_idle_soon() {
  if (trim_armed_) return;
  trim_armed_ = true;
  trim_timer_.expires_after(idle_grace);
  trim_timer_.async_wait([this](const std::error_code& error) {
    if (error || shut_) return;
    trim_armed_ = false;
    const int reserved = core_->idle.reserve_trim(&context(), curl_.idle_count());
    if (reserved == 0) {
      if (core_->idle.over_limit() > 0 && curl_.idle_count() > 0) trim_idle_soon();
      return;
    }
    // What was reserved but not ended (too recently idle) counts again once published.
    if (curl_.end_idle(reserved, idle_grace) < reserved) publish_idle();
    if (core_->idle.over_limit() > 0 && curl_.idle_count() > 0) trim_idle_soon();
  });
}

}  // namespace zuno::http::detail
