#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/curl_handles.h"

namespace zuno::http::detail {

// One libcurl multi handle driven by one asio event loop through libcurl's socket interface:
// libcurl names the sockets and the timeout it waits for, the loop waits and hands readiness
// back with curl_multi_socket_action. Everything here runs on the loop's thread; the multi
// handle, its connections and their sockets belong to that loop alone.
class CurlLoop {
 public:
  // Called with each transfer libcurl reports as done, outside any libcurl call.
  using Done = std::function<void(CURL* easy, CURLcode result)>;
  // Called once libcurl has acted on an event and reported what ended, outside any libcurl call:
  // the place to act on what the event left behind.
  using Settle = std::function<void()>;
  // Called when the loop's idle connections change.
  using IdleChanged = std::function<void()>;
  // How many connections the pool may keep idle, given how many it holds: asked before each
  // event is handed to libcurl, which closes the oldest idle connection when a finished
  // transfer's connection would take the pool past its limit.
  using IdleRoom = std::function<long(long idle_here)>;

  CurlLoop(asio::io_context& context, Done done, Settle settle, IdleChanged idle_changed,
           IdleRoom idle_room);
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
  // Lets libcurl read `easy`'s connection as if its socket had become readable, without
  // settling again.
  void read_again(CURL* easy);

  // Notes the connection a transfer that has just ended successfully left in the pool, if any,
  // as idle under `origin`; in use again once libcurl hands its socket to another transfer.
  // Returns the connection's socket, or CURL_SOCKET_BAD when none was left.
  curl_socket_t note_idle(CURL* easy, std::string origin);
  // Ends an idle connection that the pool may not keep: libcurl finds it closed at its next look
  // and lets it go, and meanwhile it is no longer offered.
  void end_idle(curl_socket_t socket);
  // The idle connections by origin.
  std::unordered_map<std::string, int> idle_by_origin() const;

 private:
  struct Watch;

  static curl_socket_t on_open(void* loop, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* loop, curl_socket_t socket);
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* loop, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* loop);

  void arm(const std::shared_ptr<Watch>& watch);
  void act(curl_socket_t socket, int events);
  void report_done();
  void size_pool();
  void set_idle_room(long room);

  asio::io_context& context_;
  Done done_;
  Settle settle_;
  IdleChanged idle_changed_;
  IdleRoom idle_room_of_;
  CurlMulti multi_;
  asio::steady_timer timer_;
  bool due_posted_ = false;
  long transfers_ = 0;
  long idle_room_ = 0;
  // The pooled connections no transfer uses, with the origin each leads to.
  std::unordered_map<curl_socket_t, std::string> idle_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // The socket each transfer last asked to have watched (libcurl's TLS layer hides it).
  std::unordered_map<CURL*, curl_socket_t> socket_of_;
};

}  // namespace zuno::http::detail
