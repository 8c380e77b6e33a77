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
#include <vector>

#include "http/body_reader.h"
#include "http/completion.h"
#include "http/curl_handles.h"
#include "http/form_reader.h"
#include "http/http_client.h"
#include "http/profile_loop.h"
#include "http/response_head.h"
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

// A cancelled wait drops its transfer, from the loop's queue: the canceller may run inside the
// operation that cancels, which may itself be completing another step of this transfer.
template <class T>
void drop_on_cancel(Completion<T>& completion, const std::shared_ptr<Transfer>& transfer) {
  completion.on_cancel([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
    auto t = weak.lock();
    if (!t) return;
    asio::post(t->loop->context(), [weak] {
      if (auto t = weak.lock(); t && !t->loop->shut())
        t->loop->drop(*t, "the request was cancelled");
    });
  });
}

}  // namespace zuno::http::detail
