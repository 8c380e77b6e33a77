#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace zuno::http::detail {

class CurlLoop;
struct Transfer;

// Reading ahead, one recv takes whatever TLS records have arrived instead of two calls per
// record. Its price is two duties, both kept here:
// - records read ahead must be drained: libcurl stops reading once the socket is quiet, with
//   whole records possibly still in OpenSSL's buffer, where the socket's readiness cannot tell
//   (TlsRecordDrain);
// - a stalled reader must not keep a part-read record buffered for as long as it stalls
//   (SinkReadAhead).

// Every connection's context reads ahead.
void read_ahead_by_default(SSL_CTX* context);
// Switches read-ahead on a transfer's TLS connection, where it has one.
void set_read_ahead(CURL* easy, bool on);

// Drains what TLS already holds: after each event the loop acts on, the transfers that received
// bytes (or were resumed) since read again while their TLS layer holds records libcurl has not
// had. Only those are looked at, so stalled transfers cost nothing here. Runs on its loop's
// thread, owned by the loop.
class TlsRecordDrain {
 public:
  TlsRecordDrain(asio::io_context& context, CurlLoop& curl);

  // The transfer received bytes, or was resumed: it is looked at in the next drain.
  void note_received(Transfer& transfer);
  // Reads again where records wait, a few passes in a row; a stream whose records keep coming
  // is drained on after the loop's other work.
  void drain();
  void drain_soon();
  // The loop is going away: nothing more is drained.
  void stop();

 private:
  asio::io_context& context_;
  CurlLoop& curl_;
  std::vector<std::shared_ptr<Transfer>> received_;
  std::vector<std::shared_ptr<Transfer>> draining_;
  bool posted_ = false;
  bool stopped_ = false;
};

// Read-ahead on the connection of a transfer whose body goes into a reader's socket: off while
// the reader has not shown it keeps up, that is until its socket has taken a good deal more
// than it holds without filling, and off again whenever it fills. So a reader that stalls never
// gets there, and its connection holds at most one record.
class SinkReadAhead {
 public:
  // The sink was attached: records are read one at a time from now on.
  void start(CURL* easy);
  // The reader's socket is full, or nearly.
  void socket_full(CURL* easy);
  // The reader's socket took `bytes` without filling.
  void socket_took(CURL* easy, std::size_t bytes);

 private:
  bool on_ = false;
  std::size_t taken_since_full_ = 0;
};

}  // namespace zuno::http::detail
