#include "http/tls_read_ahead.h"

#include <asio/post.hpp>

#include "http/curl_loop.h"
#include "http/transfer.h"

namespace zuno::http::detail {
namespace {

// More than a reader's socket holds (see the relay), so a reader that stalls never gets there.
constexpr std::size_t read_ahead_again_after = std::size_t{1} << 20;

// The OpenSSL connection under a transfer over TLS, or null.
SSL* tls_of(CURL* easy) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(session->internals);
}

// Whether the connection's TLS layer holds bytes it has read from the socket and libcurl has
// not had yet.
bool has_buffered_records(CURL* easy) {
  SSL* ssl = tls_of(easy);
  return ssl && SSL_has_pending(ssl) == 1;
}

}  // namespace

void read_ahead_by_default(SSL_CTX* context) {
  SSL_CTX_set_read_ahead(context, 1);
}

void set_read_ahead(CURL* easy, bool on) {
  if (SSL* ssl = tls_of(easy)) SSL_set_read_ahead(ssl, on ? 1 : 0);
}

TlsRecordDrain::TlsRecordDrain(asio::io_context& context, CurlLoop& curl)
    : context_(context), curl_(curl) {}

void TlsRecordDrain::note_received(Transfer& t) {
  if (t.received) return;
  t.received = true;
  received_.push_back(t.shared_from_this());
}

// libcurl reads on while the socket is readable or OpenSSL has a decrypted record part left,
// so it stops with whole records still buffered once the socket is quiet, and the socket's
// readiness will not tell: the reactor is edge-triggered, and these bytes have left the socket
// anyway.
void TlsRecordDrain::drain() {
  constexpr int passes_in_a_row = 8;
  for (int pass = 0; pass < passes_in_a_row && !received_.empty() && !stopped_; ++pass) {
    draining_.swap(received_);
    for (const auto& transfer : draining_) {
      Transfer& t = *transfer;
      t.received = false;
      if (!t.in_multi || t.paused || !t.easy) continue;
      if (has_buffered_records(t.easy.get())) curl_.read_again(t.easy.get());
    }
    draining_.clear();
  }
  if (!received_.empty()) drain_soon();
}

void TlsRecordDrain::drain_soon() {
  if (stopped_ || posted_) return;
  posted_ = true;
  asio::post(context_, [this] {
    posted_ = false;
    if (!stopped_) drain();
  });
}

void TlsRecordDrain::stop() {
  stopped_ = true;
  received_.clear();
}

void SinkReadAhead::start(CURL* easy) {
  if (easy) set_read_ahead(easy, false);
  on_ = false;
  taken_since_full_ = 0;
}

void SinkReadAhead::socket_full(CURL* easy) {
  taken_since_full_ = 0;
  if (!on_) return;
  set_read_ahead(easy, false);
  on_ = false;
}

void SinkReadAhead::socket_took(CURL* easy, std::size_t bytes) {
  taken_since_full_ += bytes;
  if (!on_ && taken_since_full_ >= read_ahead_again_after) {
    set_read_ahead(easy, true);
    on_ = true;
  }
}

}  // namespace zuno::http::detail
