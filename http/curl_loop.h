#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "http/curl_handles.h"

namespace zuno::http::detail {

// How many finished connections a loop keeps open for reuse, beyond those its transfers hold.
// The profile trims what stays idle to its own limit (see IdleConnections).
inline constexpr long idle_connections_kept = 64;

// One libcurl multi handle driven by one asio event loop through libcurl's socket interface:
// libcurl names the sockets and the timeout it waits for, the loop waits and hands readiness
// back with curl_multi_socket_action. Everything here runs on the loop's thread; the multi
// handle, its connections and their sockets belong to that loop alone. Its handlers capture
// `this`, as its owner's do (see ProfileLoop).
class CurlLoop {
 public:
  // Called with each transfer libcurl reports as done, outside any libcurl call.
  using Done = std::function<void(CURL* easy, CURLcode result)>;
  // Called once libcurl has acted on an event and reported what ended, outside any libcurl call:
  // the place to act on what the event left behind.
  using AfterEvent = std::function<void()>;
  // Called when the loop's idle connections change.
  using IdleChanged = std::function<void()>;

  CurlLoop(asio::io_context& context, Done done, AfterEvent after_event, IdleChanged idle_changed);
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;
  // Closes the pooled connections. Every easy handle must have been removed before.
  ~CurlLoop();

  asio::io_context& context() { return context_; }

  // Makes the connections `easy` opens sockets of this loop. Once per easy handle.
  void adopt(CURL* easy);
  CURLMcode add(CURL* easy);
  // Takes `easy` out; a transfer removed before its end has its connection closed.
  void remove(CURL* easy);
  // Lets libcurl read `easy`'s connection as if its socket had become readable, without calling
  // AfterEvent again.
  void read_again(CURL* easy);

  // Notes the connection a transfer that has just ended successfully left in the pool, if any,
  // as idle under `origin`; in use again once libcurl hands its socket to another transfer.
  void note_idle(CURL* easy, std::string origin);
  // Ends up to `count` of the connections idle for at least `idle_for`, the longest idle first,
  // and says how many. Their sockets are shut down at once, so that none is offered or reused
  // again; the descriptors stay libcurl's until it closes them, which it does as soon as it
  // looks at its pool and finds them dead, and the loop has it look (see look_at_pool).
  int end_idle(int count, std::chrono::steady_clock::duration idle_for);
  int idle_count() const { return static_cast<int>(idle_.size()); }
  // The connections ended here that libcurl has not closed yet.
  int ended_count() const { return static_cast<int>(ended_.size()); }
  // The idle connections by origin.
  std::unordered_map<std::string, int> idle_by_origin() const;

 private:
  struct Watch;

  static curl_socket_t on_open(void* loop, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* loop, curl_socket_t socket);
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* loop, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* loop);

  void arm(const std::shared_ptr<Watch>& watch);
  void arm_one(const std::shared_ptr<Watch>& watch, bool reading);
  void act(curl_socket_t socket, int events);
  void report_done();
  void size_pool();
  void look_at_pool();
  void looked_at_pool();

  asio::io_context& context_;
  Done done_;
  AfterEvent after_event_;
  IdleChanged idle_changed_;
  CurlMulti multi_;
  asio::steady_timer timer_;
  bool due_posted_ = false;
  long transfers_ = 0;
  struct Idle {
    std::string origin;
    std::chrono::steady_clock::time_point since;
  };
  // The pooled connections no transfer uses, with the origin each leads to.
  std::unordered_map<curl_socket_t, Idle> idle_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // The socket each transfer last asked to have watched, for read_again (libcurl's TLS layer
  // hides it).
  std::unordered_map<CURL*, curl_socket_t> socket_of_;
  // Ended connections whose descriptors libcurl still holds.
  std::unordered_set<curl_socket_t> ended_;
  // libcurl looks for dead connections in its pool only while it sets up a connection for a
  // transfer it starts, and then at most once a second, so a loop that starts nothing keeps
  // them. The probe is a transfer of the loop's own that makes it look, and then fails without
  // ever opening a socket.
  CurlEasy probe_;
  bool probing_ = false;
  int looks_left_ = 0;
  asio::steady_timer look_timer_;
};

}  // namespace zuno::http::detail
