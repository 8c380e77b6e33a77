#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <unordered_map>

#include "http/curl_handles.h"

namespace zuno::http::detail {

// How many finished connections a loop keeps open for reuse, beyond those its transfers hold.
inline constexpr long idle_connections_kept = 64;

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

  CurlLoop(asio::io_context& context, Done done, Settle settle);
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

  asio::io_context& context_;
  Done done_;
  Settle settle_;
  CurlMulti multi_;
  asio::steady_timer timer_;
  bool due_posted_ = false;
  long transfers_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // The socket each transfer last asked to have watched (libcurl's TLS layer hides it).
  std::unordered_map<CURL*, curl_socket_t> socket_of_;
};

}  // namespace zuno::http::detail
