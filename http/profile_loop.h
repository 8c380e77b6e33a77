#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/body_reader.h"
#include "http/curl_handles.h"
#include "http/curl_loop.h"
#include "http/http_client.h"
#include "http/profile_core.h"
#include "http/tls_read_ahead.h"

namespace zuno::http::detail {

struct Transfer;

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
  void resume_sending(Transfer& transfer);
  // Fails the transfer for its caller's or reader's sake: its connection closes, and its
  // waiters complete with the failure `why`.
  void drop(Transfer& transfer, const std::string& why);
  // The network changed: idle connections are ended, and sink transfers it cut are cut short.
  void on_network_change();
  // Ends a sink's body before its end (not a failure): its connection closes, and the sink
  // reports how far it got and `why` it stopped there.
  void cut_short(Transfer& transfer, BodySent::End why);

 private:
  // The transfer's life.
  void start_hop(std::shared_ptr<Transfer> transfer);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  void take_turn_share(Transfer& transfer, std::size_t bytes);
  void on_hop_done(CURL* easy, CURLcode code);
  void end_hop(std::shared_ptr<Transfer> transfer, CURLcode code);
  void follow_redirect(std::shared_ptr<Transfer> transfer);
  void fail_head(Transfer& transfer, Error error);
  Error error_for(Transfer& transfer, CURLcode code);
  // Takes the transfer's handle out of libcurl (a connection still in use closes) and keeps it
  // for the next hop or transfer; the transfer itself lives on for as long as the result does.
  std::shared_ptr<Transfer> release_easy(Transfer& transfer);

  // The loop's handles and connections.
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

}  // namespace zuno::http::detail
