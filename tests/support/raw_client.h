#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zuno::testing {

// One TCP connection to a loopback port, driven byte for byte.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* address = "127.0.0.1") {
    open(address);
    connect_to(port, address);
  }
  // A socket that is not connected yet, so that connecting later needs no new descriptor.
  struct Unconnected {};
  explicit RawConnection(Unconnected, const char* address = "127.0.0.1") { open(address); }

  bool connect_to(int port, const char* address = "127.0.0.1") {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (is_v6(address)) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, address, &v6->sin6_addr);
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address, &v4->sin_addr);
      length = sizeof *v4;
    }
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
    close();
    return false;
  }

  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(); }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Up to `limit` bytes, waiting at most `wait` for the first; empty at the end of the stream.
  std::optional<std::string> receive_some(
      std::size_t limit, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::string data(limit, '\0');
    ssize_t n = ::recv(fd_, data.data(), limit, 0);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
  }

  // Everything until the peer closes. `closed` tells whether that happened within `wait`.
  std::string receive_all(bool* closed = nullptr,
                          std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + wait;
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return all;
      auto piece = receive_some(1 << 16, left);
      if (!piece) return all;
      if (piece->empty()) {
        if (closed) *closed = true;
        return all;
      }
      all += *piece;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static bool is_v6(const char* address) {
    return std::string_view(address).find(':') != std::string_view::npos;
  }
  void open(const char* address) {
    fd_ = ::socket(is_v6(address) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }

  int fd_ = -1;
};

// Sends `request` on a new connection and returns everything that comes back until close.
inline std::string round_trip(int port, std::string_view request) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return "<no connection>";
  bool closed = false;
  std::string answer = connection.receive_all(&closed);
  return closed ? answer : answer + "<not closed>";
}

}  // namespace zuno::testing
