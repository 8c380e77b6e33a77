#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace zuno::testing {

// A datagram listener bound at /dev/log for one test, where the machine has no log daemon.
// /dev/log is one per machine, so the listener holds an exclusive lock that the end-to-end
// tests take too, and removes the socket when it goes.
class DevLogListener {
 public:
  DevLogListener() {
    lock_ = ::open("/tmp/zuno-dev-log.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::access("/dev/log", F_OK) == 0) {
      int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(probe);
      if (live) {
        reason_ = "a system log daemon owns /dev/log";
        return;
      }
      ::unlink("/dev/log");  // stale, left by a killed test
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      reason_ = std::string("cannot bind /dev/log: ") + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  DevLogListener(const DevLogListener&) = delete;
  DevLogListener& operator=(const DevLogListener&) = delete;
  ~DevLogListener() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink("/dev/log");
    }
    if (lock_ >= 0) ::close(lock_);
  }

  bool ok() const { return fd_ >= 0; }
  const std::string& reason() const { return reason_; }

  // The next record, or nothing once `limit` has passed.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int lock_ = -1;
  int fd_ = -1;
  std::string reason_;
};

}  // namespace zuno::testing
