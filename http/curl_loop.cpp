#include "http/curl_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <vector>

#include "base/fatal.h"
#include "base/unique_fd.h"

namespace zuno::http::detail {
namespace {

// libcurl looks for dead connections at most once a second; the margin covers its rounding of
// time to milliseconds.
constexpr std::chrono::milliseconds pool_look_interval{1100};
// The probe's first look after an end can fall within that second after a look of libcurl's
// own, taken before the sockets were shut down; the second cannot. One more in reserve.
constexpr int looks_per_end = 3;

// CURLOPT_OPENSOCKETFUNCTION of the probe: it never connects.
curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) {
  return CURL_SOCKET_BAD;
}

// A literal address needs no resolver, and the probe neither takes a pooled connection nor
// leaves one.
CurlEasy new_probe() {
  CurlEasy easy(curl_easy_init());
  if (!easy) return easy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy.get(), option, value) == CURLE_OK;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, "http://127.0.0.1/");
  set(CURLOPT_PROXY, "");
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &refuse_socket);
  if (!ok) return CurlEasy();
  return easy;
}

}  // namespace

// One socket libcurl asked us to watch. Sockets libcurl opens through on_open are ours to
// close in on_close: a paused transfer removes its socket from the watch list while the
// connection stays open, so "remove" never means "closed" for them. Others (a resolver's pipe)
// are only watched and let go on removal.
struct CurlLoop::Watch {
  Watch(asio::io_context& context, curl_socket_t fd, bool owned)
      : descriptor(context), socket(fd), owned(owned) {}
  // A watched descriptor that is not ours is never closed here.
  ~Watch() {
    if (!owned && descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  bool owned;
  int wanted = 0;  // CURL_POLL_IN / OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

CurlLoop::CurlLoop(asio::io_context& context, Done done, AfterEvent after_event,
                   IdleChanged idle_changed)
    : context_(context),
      done_(std::move(done)),
      after_event_(std::move(after_event)),
      idle_changed_(std::move(idle_changed)),
      multi_(curl_multi_init()),
      timer_(context),
      look_timer_(context) {
  if (!multi_) fatal("unable to build the HTTP client: out of memory");
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  size_pool();
}

CurlLoop::~CurlLoop() {
  // The pool goes as a whole; nobody is told about each connection.
  idle_changed_ = nullptr;
  idle_.clear();
  if (probing_) curl_multi_remove_handle(multi_.get(), probe_.get());
  probing_ = false;
  // Closing the pool calls on_close for each pooled connection while the watches still exist.
  multi_.reset();
  for (auto& [fd, watch] : watches_) {
    watch->gone = true;
    std::error_code ignored;
    if (watch->owned) {
      watch->descriptor.close(ignored);
    } else {
      watch->descriptor.release();
    }
  }
  watches_.clear();
}

void CurlLoop::adopt(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::on_open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

CURLMcode CurlLoop::add(CURL* easy) {
  CURLMcode code = curl_multi_add_handle(multi_.get(), easy);
  if (code == CURLM_OK) {
    ++transfers_;
    size_pool();
  }
  return code;
}

void CurlLoop::remove(CURL* easy) {
  if (curl_multi_remove_handle(multi_.get(), easy) == CURLM_OK && transfers_ > 0) {
    --transfers_;
    size_pool();
  }
  socket_of_.erase(easy);
}

// libcurl's limit counts the connections in use too: with more transfers running than the
// limit (streams paused behind slow readers), every finished connection would be closed at
// once and each new request would pay for a fresh TCP and TLS handshake. The limit follows the
// number of transfers so that it bounds only the idle connections.
void CurlLoop::size_pool() {
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, transfers_ + idle_connections_kept);
}

void CurlLoop::note_idle(CURL* easy, std::string origin) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  // libcurl names the connection only while it is still in the pool: one it closed, or one
  // that may not be reused, gives none.
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return;
  }
  auto watch = watches_.find(socket);
  if (watch == watches_.end() || !watch->second->owned) return;
  // libcurl names the connection by its id without asking whether it is in use: a transfer it
  // started later in the same pass (one added just before) may already have taken it.
  for (const auto& [other, used] : socket_of_) {
    if (other != easy && used == socket) return;
  }
  idle_[socket] = Idle{std::move(origin), std::chrono::steady_clock::now()};
  idle_changed_();
}

int CurlLoop::end_idle(int count, std::chrono::steady_clock::duration idle_for) {
  const auto before = std::chrono::steady_clock::now() - idle_for;
  std::vector<std::pair<std::chrono::steady_clock::time_point, curl_socket_t>> long_idle;
  for (const auto& [socket, idle] : idle_) {
    if (idle.since <= before) long_idle.emplace_back(idle.since, socket);
  }
  std::sort(long_idle.begin(), long_idle.end());
  int ended = 0;
  for (const auto& [since, socket] : long_idle) {
    if (ended == count) break;
    idle_.erase(socket);
    ::shutdown(socket, SHUT_RDWR);
    ended_.insert(socket);
    ++ended;
  }
  if (ended > 0) {
    idle_changed_();
    looks_left_ = looks_per_end;
    look_at_pool();
  }
  return ended;
}

// The probe's start makes libcurl look at its pool and close what it finds dead there; its end
// comes through report_done, from the loop's queue like any transfer's.
void CurlLoop::look_at_pool() {
  if (probing_ || ended_.empty() || looks_left_ <= 0) return;
  if (!probe_) probe_ = new_probe();
  if (!probe_ || curl_multi_add_handle(multi_.get(), probe_.get()) != CURLM_OK) return;
  probing_ = true;
  --looks_left_;
}

// Ended connections still open mean that libcurl skipped the look: it had looked less than a
// second before. The next look comes once that second is over.
void CurlLoop::looked_at_pool() {
  curl_multi_remove_handle(multi_.get(), probe_.get());
  probing_ = false;
  if (ended_.empty() || looks_left_ <= 0) return;
  look_timer_.expires_after(pool_look_interval);
  look_timer_.async_wait([this](const std::error_code& error) {
    if (!error) look_at_pool();
  });
}

std::unordered_map<std::string, int> CurlLoop::idle_by_origin() const {
  std::unordered_map<std::string, int> counts;
  for (const auto& [socket, idle] : idle_) ++counts[idle.origin];
  return counts;
}

curl_socket_t CurlLoop::on_open(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& loop = *static_cast<CurlLoop*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  unique_fd owned(::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol));
  if (!owned) return CURL_SOCKET_BAD;
  const int fd = owned.get();
  if (auto stale = loop.watches_.find(fd); stale != loop.watches_.end()) {
    // A watch left from a closed descriptor that was not ours (see on_socket).
    stale->second->gone = true;
    stale->second->descriptor.release();
    loop.watches_.erase(stale);
  }
  auto watch = std::make_shared<Watch>(loop.context_, fd, true);
  std::error_code error;
  watch->descriptor.assign(fd, error);
  if (error) return CURL_SOCKET_BAD;
  owned.release();
  loop.watches_[fd] = std::move(watch);
  return fd;
}

int CurlLoop::on_close(void* user, curl_socket_t fd) {
  auto& loop = *static_cast<CurlLoop*>(user);
  loop.ended_.erase(fd);
  if (loop.idle_.erase(fd) != 0 && loop.idle_changed_) loop.idle_changed_();
  auto found = loop.watches_.find(fd);
  if (found == loop.watches_.end()) return ::close(fd);
  auto watch = std::move(found->second);
  loop.watches_.erase(found);
  watch->gone = true;
  std::error_code error;
  watch->descriptor.close(error);
  return error ? -1 : 0;
}

int CurlLoop::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* known) {
  auto& loop = *static_cast<CurlLoop*>(user);
  // A paused transfer's socket is removed but stays its socket.
  if (what != CURL_POLL_REMOVE) {
    loop.socket_of_[easy] = fd;
    if (loop.idle_.erase(fd) != 0) loop.idle_changed_();
  }
  auto found = loop.watches_.find(fd);
  // A socket libcurl names for the first time under the number of a watch that is not ours:
  // the old one was closed without being removed and the number has been given out again.
  if (!known && found != loop.watches_.end() && !found->second->owned) {
    auto stale = std::move(found->second);
    loop.watches_.erase(found);
    stale->gone = true;
    stale->descriptor.release();
    found = loop.watches_.end();
  }
  if (what == CURL_POLL_REMOVE) {
    if (found == loop.watches_.end()) return 0;
    found->second->wanted = 0;
    if (!found->second->owned) {
      auto watch = std::move(found->second);
      loop.watches_.erase(found);
      watch->gone = true;
      watch->descriptor.release();
    }
    return 0;
  }
  if (found == loop.watches_.end()) {
    auto watch = std::make_shared<Watch>(loop.context_, fd, false);
    std::error_code error;
    watch->descriptor.assign(fd, error);
    if (error) return -1;
    found = loop.watches_.emplace(fd, std::move(watch)).first;
  }
  if (!known) curl_multi_assign(loop.multi_.get(), fd, found->second.get());
  found->second->wanted = what;
  loop.arm(found->second);
  return 0;
}

int CurlLoop::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& loop = *static_cast<CurlLoop*>(user);
  if (timeout_ms < 0) {
    loop.timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // Due now: run from the loop's queue, never from inside the libcurl call that asked.
    loop.timer_.cancel();
    if (!loop.due_posted_) {
      loop.due_posted_ = true;
      asio::post(loop.context_, [&loop] {
        loop.due_posted_ = false;
        loop.act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  loop.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  loop.timer_.async_wait([&loop](const std::error_code& error) {
    if (!error) loop.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlLoop::arm(const std::shared_ptr<Watch>& watch) {
  if (watch->wanted & CURL_POLL_IN) arm_one(watch, true);
  if (watch->wanted & CURL_POLL_OUT) arm_one(watch, false);
}

// One wait per direction at a time; each wait, once over, hands the readiness to libcurl and
// waits again for as long as libcurl wants that direction.
void CurlLoop::arm_one(const std::shared_ptr<Watch>& watch, bool reading) {
  bool& waiting = reading ? watch->reading : watch->writing;
  if (waiting) return;
  waiting = true;
  const int poll = reading ? CURL_POLL_IN : CURL_POLL_OUT;
  const int select = reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  watch->descriptor.async_wait(reading ? asio::posix::stream_descriptor::wait_read
                                       : asio::posix::stream_descriptor::wait_write,
                               [this, watch, reading, poll, select](const std::error_code& error) {
                                 (reading ? watch->reading : watch->writing) = false;
                                 if (watch->gone) return;
                                 if (!error && (watch->wanted & poll)) act(watch->socket, select);
                                 if (!watch->gone) arm(watch);
                               });
}

void CurlLoop::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), socket, events, &running);
  report_done();
  after_event_();
}

void CurlLoop::read_again(CURL* easy) {
  auto found = socket_of_.find(easy);
  if (found == socket_of_.end()) return;
  int running = 0;
  curl_multi_socket_action(multi_.get(), found->second, CURL_CSELECT_IN, &running);
  report_done();
}

void CurlLoop::report_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    if (message->easy_handle == probe_.get()) {
      looked_at_pool();
      continue;
    }
    done_(message->easy_handle, message->data.result);
  }
}

}  // namespace zuno::http::detail
