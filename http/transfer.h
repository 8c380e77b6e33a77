#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/body_reader.h"
#include "http/completion.h"
#include "http/curl_handles.h"
#include "http/curl_loop.h"
#include "http/form_reader.h"
#include "http/http_client.h"
#include "http/profile_loops.h"
#include "http/response_head.h"
#include "http/tls_read_ahead.h"
#include "http/url.h"

namespace zuno::http::detail {

struct Head {
  std::uint16_t status;
  std::vector<Header> headers;
};
using HeadResult = Result<Head, Error>;

// One request from its first hop until its body has ended, owned by its Response (and by the
// loop while libcurl holds its handle).
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<ProfileLoop> loop;

  // The current hop: redirects change its method, address, headers and body.
  Request request;
  std::optional<FormReader> form;  // the form that request.file became; libcurl reads it in place
  Url target;                      // where the current hop goes, as parsed
  std::string pool_key;            // its pool key (see connection_key)
  std::optional<Clock::time_point> deadline;
  int redirects = 0;

  // libcurl's side of the current hop.
  CurlEasy easy;
  bool in_multi = false;
  CurlSlist header_lines;
  char error_text[CURL_ERROR_SIZE] = {};
  // libcurl holds the next bytes until the reader asks for them.
  bool paused = false;
  // Body bytes taken since the loop last ran its other work in between (see take_turn_share).
  std::size_t taken_this_turn = 0;
  // Paused only to let the loop's other work run first; the loop's queue resumes it.
  bool yielding = false;
  // Listed in the loop's TlsRecordDrain.
  bool received = false;

  // The response.
  ResponseHeadReader head;
  bool redirect_head = false;     // the hop's head is a redirect the transfer follows
  bool head_handed_over = false;  // the final head has gone to the caller
  Completion<HeadResult> head_waiter;
  BodyReader body;
  // Received whole, failed or dropped: `failure` says which.
  bool body_ended = false;
  std::optional<Error> failure;
  // The failure came from the server's side (not from the reader or the caller letting go).
  bool broke_off = false;
};

// One profile on one event loop: its multi handle (so its connection pool) and the transfers
// started from that loop's tasks. Touched by the loop's thread only. Its handlers, and its
// CurlLoop's, capture `this`: a ProfileLoop lives until its io_context shuts down, and asio
// destroys handlers still queued then without running them. Handlers that outlive a transfer
// hold it by weak_ptr.
class ProfileLoop {
 public:
  ProfileLoop(asio::io_context& context, std::shared_ptr<ProfileCore> core);
  ~ProfileLoop();

  // The loop is going away with its io_context: every transfer is dropped.
  void shut_down();
  bool shut() const { return shut_; }
  asio::io_context& context() { return curl_.context(); }

  // Sends the first hop; the head (or the failure) goes to transfer.head_waiter.
  void start(const std::shared_ptr<Transfer>& transfer);
  // The reader asks for more: a paused transfer goes on.
  void resume(Transfer& transfer);
  // Drops what is left of the transfer; its connection is closed, not reused. Its waiters
  // complete with `why`.
  void abandon(Transfer& transfer, const std::string& why);
  // The network changed: idle connections are ended, and sink transfers cut by it given up.
  void on_network_change();
  // The sink has given up on the body (its reader stalled, or the server went quiet): the
  // transfer is dropped and the sink reports how far it got and why.
  void give_up(Transfer& transfer, BodySent::End why);

 private:
  // The transfer's life (transfer.cpp).
  void start_hop(std::shared_ptr<Transfer> transfer);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  void take_turn_share(Transfer& transfer, std::size_t bytes);
  void on_hop_done(CURL* easy, CURLcode code);
  void end_hop(std::shared_ptr<Transfer> transfer, CURLcode code);
  void follow_redirect(std::shared_ptr<Transfer> transfer);
  void fail_head(Transfer& transfer, Error error);
  Error error_for(Transfer& transfer, CURLcode code);
  std::shared_ptr<Transfer> let_go(Transfer& transfer);

  // The loop's handles and connections (profile_loops.cpp).
  CurlEasy take_easy();
  void give_back(CurlEasy easy);
  void publish_idle();
  void trim_idle_soon();

  std::shared_ptr<ProfileCore> core_;
  CurlLoop curl_;
  TlsRecordDrain drain_;
  // Keeps each transfer alive while libcurl holds its handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  static constexpr std::size_t max_spare_easy = 16;
  std::vector<CurlEasy> spare_easy_;
  bool shut_ = false;
  // How long a connection stays idle before it counts against the profile's limit.
  static constexpr std::chrono::milliseconds idle_grace{1000};
  asio::steady_timer trim_timer_;
  bool trim_armed_ = false;
};

// A cancelled wait drops its transfer, from the loop's queue: the canceller may run inside the
// operation that cancels, which may itself be completing another step of this transfer.
template <class T>
void abandon_on_cancel(Completion<T>& completion, const std::shared_ptr<Transfer>& transfer) {
  completion.on_cancel([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
    auto t = weak.lock();
    if (!t) return;
    asio::post(t->loop->context(), [weak] {
      if (auto t = weak.lock(); t && !t->loop->shut())
        t->loop->abandon(*t, "the request was cancelled");
    });
  });
}

}  // namespace zuno::http::detail
