/*
 * Plays back a fixed script of reads, so that code reading from an asio stream can be tested
 * without a socket. A read copies bytes from the front of a queue into the caller's buffer and
 * posts the completion. Once the queue is empty, further reads complete with the final error and 0
 * bytes.
 */
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>

namespace zuno::testing {

// A read-only asio stream that hands out scripted pieces of bytes, one piece (or as much of it as
// fits) per read, then ends with `final_error` (the end of the stream unless set otherwise).
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;

  ScriptedStream(executor_type executor, std::deque<std::string> pieces,
                 std::error_code final_error = asio::error::eof)
      : executor_(std::move(executor)), pieces_(std::move(pieces)), final_error_(final_error) {}

  executor_type get_executor() const { return executor_; }
  int reads() const { return reads_; }

  template <class MutableBuffer, class Token>
  auto async_read_some(const MutableBuffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          ++reads_;
          std::error_code error;
          std::size_t count = 0;
          if (pieces_.empty()) {
            error = final_error_;
          } else {
            // A read never joins two pieces: with "abcde" and "f" queued and a 3-byte buffer,
            // reads give 3, 2 and 1 bytes. An empty piece completes with 0 bytes and no error.
            count = std::min(into.size(), pieces_.front().size());
            std::memcpy(into.data(), pieces_.front().data(), count);
            pieces_.front().erase(0, count);
            if (pieces_.front().empty()) pieces_.pop_front();
          }
          auto executor = asio::get_associated_executor(handler, executor_);
          // Posted because asio handlers must not run inside the initiating call. The lambda owns
          // the handler and results, and holds no reference to the stream.
          asio::post(executor, [handler = std::move(handler), error, count]() mutable {
            std::move(handler)(error, count);
          });
        },
        token, asio::mutable_buffer(buffer));
  }

 private:
  executor_type executor_;
  std::deque<std::string> pieces_;
  std::error_code final_error_;
  int reads_ = 0;
};

}  // namespace zuno::testing
