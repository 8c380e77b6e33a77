#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/arriving_bytes.h"
#include "base/result.h"

namespace zuno::http {

enum class ErrorKind {
  builder,   // bad URL or header value: nothing was sent
  connect,   // no usable connection (resolution, TCP, proxy tunnel)
  timeout,   // the request's own time limit ran out
  tls,       // handshake or certificate failure
  redirect,  // too many redirects, or a redirect to a scheme other than http/https
  request,   // sending the request or receiving the response head failed otherwise
  body,      // the response head arrived but reading the body failed
};

struct Error {
  ErrorKind kind;
  std::string url;                  // empty when not known
  std::vector<std::string> causes;  // outermost first

  // The kind of failure, the address when known and the chain of causes.
  std::string detailed() const;
  // A single line: the kind, the address and the innermost cause.
  std::string one_line() const;
};

std::string_view describe(ErrorKind kind);

struct Header {
  std::string name;
  std::string value;
};

struct FilePart {
  std::string filename;
  std::optional<std::string> content_type;
  // Shared and never changed, so that every attempt sends the same bytes without a copy of its
  // own. Null is an empty file.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  // Bytes still arriving, sent as they come, in place of `bytes`: the request goes out while the
  // rest of the file is on its way, its length known from the start. Should they fail, the
  // transfer is aborted where it stands and no attempt starts any more.
  std::shared_ptr<ArrivingBytes> arriving;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Appended in order. A value that fails is_header_value() fails the request as a builder
  // error before anything reaches the network.
  std::vector<Header> headers;
  // Sent as given, the empty text included.
  std::optional<std::string> body;
  // A multipart/form-data body with the single part "file"; replaces `body`.
  std::optional<FilePart> file;
  // From the start of connecting until the body has been read to its end, across redirects.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// How a body is sent into a reader's socket.
struct SinkOptions {
  // The end of the reader's stream means it has gone; false for a reader that shut down its
  // sending side and still waits.
  bool end_means_gone = true;
  // A reader whose socket stays full this long loses the transfer: its connection and buffers
  // are let go, and the caller may fetch the rest later. Unset: the transfer waits for as long
  // as the reader does.
  std::optional<std::chrono::milliseconds> give_up_after;
  // No byte from the server for this long while the reader waits for more (its socket has room)
  // ends the transfer: a path that went dead or an answer that got stuck sends nothing more, and
  // nothing tells so sooner. Unset: the transfer waits for as long as the server is silent.
  std::optional<std::chrono::milliseconds> silence_limit;
  // How far the reader's socket may grow its send buffer (as the kernel counts it, twice what
  // SO_SNDBUF is given) while the reader shows it keeps up: its socket has taken several
  // buffers' worth without staying full for long, fills, and has room again within a moment.
  // 0: the buffer stays as the caller set it.
  std::size_t send_buffer_limit = 0;
};

// How far a body sent into a socket got, and why it stopped there.
struct BodySent {
  enum class End {
    whole,              // the body's end reached the socket
    reader_stalled,     // the reader's socket stayed full past SinkOptions::give_up_after
    server_broke_off,   // the transfer failed part way (a reset, a short body, a TLS error)
    server_went_quiet,  // nothing came for SinkOptions::silence_limit while the reader waited
    path_changed,       // the machine's addresses or routes changed under a waiting body
  };
  // Bytes the reader's socket took; whatever came after them was never sent.
  std::uint64_t bytes = 0;
  End end = End::whole;
};

namespace detail {
struct Transfer;
struct ProfileCore;
}  // namespace detail

// The final response head (after redirects) with its body still on the way. The transfer is
// paused while nobody asks for a chunk, so a response holds at most one chunk in memory. A
// response belongs to the event loop whose task sent the request and is used on it only.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Abandons whatever is left of the transfer; its connection is closed, not reused.
  ~Response();

  std::uint16_t status() const { return status_; }
  // Case-insensitive; the first value when the name occurs more than once.
  std::optional<std::string_view> header(std::string_view name) const;
  const std::vector<Header>& headers() const { return headers_; }
  // The origin (scheme, host and port) that gave this response, after redirects.
  std::string origin() const;

  // The next body chunk, or an empty optional at the end of the body.
  asio::awaitable<Result<std::optional<std::string>, Error>> next_chunk();
  // The rest of the body in one piece.
  asio::awaitable<Result<std::string, Error>> read_to_end();
  // The rest of the body written into `reader` as it arrives, without waiting: while the
  // socket is full the transfer pauses, so memory stays bounded by what libcurl holds. When
  // the reader resets its connection, or with `end_means_gone` ends its stream, the transfer is
  // dropped at once and this fails. A body that the server breaks off, or that `options` give
  // up on, is no failure: BodySent tells how far it got and why it stopped. `reader` must be on the
  // same loop; nothing else reads from or writes to it meanwhile.
  asio::awaitable<Result<BodySent, Error>> send_body_to(asio::ip::tcp::socket& reader,
                                                        SinkOptions options = {});

 private:
  friend class ClientProfile;
  Response(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
           std::vector<Header> headers);

  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
};

// A long-lived HTTP client with one cookie jar, safe to share between tasks on any loops. Each
// event loop it is used from keeps a connection pool of its own for it.
class ClientProfile {
 public:
  explicit ClientProfile(bool direct);
  ClientProfile(const ClientProfile&) = delete;
  ClientProfile& operator=(const ClientProfile&) = delete;
  // Only test instances are destroyed; transfers in flight keep what they need.
  ~ClientProfile();

  // Completes when the final response head has arrived, or with the error when there is no
  // response. The transfer runs on the calling task's loop (its executor must run on an
  // io_context with one thread). Cancelling the wait (asio's cancellation slot) drops the
  // transfer at once.
  asio::awaitable<Result<Response, Error>> send(Request request);

  bool direct() const { return direct_; }

  // Another loop whose pool holds an idle connection to `url`'s origin, when the pool of the
  // loop running `here` holds none; that connection then counts as taken. Each loop has a pool
  // of its own, and a request sent where none is idle pays for a new connection's handshakes:
  // a caller that can move its work moves it there.
  std::optional<asio::any_io_executor> loop_holding_idle_connection(
      std::string_view url, const asio::any_io_executor& here) const;

 private:
  bool direct_;
  std::shared_ptr<detail::ProfileCore> core_;
};

// The default profile (proxy from the environment) and the direct profile (never a proxy).
// Each is built on first use and never destroyed.
ClientProfile& client();
ClientProfile& direct_client();
std::unique_ptr<ClientProfile> build_client(bool direct);

// The machine's addresses or default route have changed (the process watches rtnetlink and
// calls this itself; any thread). Idle connections may lead into a path that is gone: none is
// reused. Bodies going into a socket whose connection's local address is gone, or that were
// waiting for bytes when it happened, end with BodySent::End::path_changed at once, rather
// than after their silence limit, so that their callers can ask for the rest on a new
// connection.
void network_changed();

// Makes what every first connection needs, libcurl's global state, the root store and
// OpenSSL's algorithms, so that the first request does not wait for it (about 10 ms). A store
// that cannot be built (an unreadable extra certificate file) is left for the first request to
// report. Blocks while it works; any thread, any number of times.
void prepare_connections();

// The fixed User-Agent of both profiles.
extern const char* const user_agent;

}  // namespace zuno::http
