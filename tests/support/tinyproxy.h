/*
 * Runs a real proxy process for tests on a port picked at run time. The constructor writes a
 * configuration into a folder, starts the process on it and polls until the port accepts a
 * connection. Running out of polls raises no error, so ready() is how a test learns the outcome.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace zuno::testing {

// A loopback port with nothing listening on it (it was free a moment ago).
inline int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address asks for port 0, which lets the kernel choose a free one; getsockname reads
  // the choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Debian's tinyproxy as a forward proxy on a loopback port, logging each request it relays.
class Tinyproxy {
 public:
  Tinyproxy() : folder_(make_folder()), port_(unused_port()) {
    // The temporary stream is flushed and closed when this statement ends, so the file is complete
    // before the process starts.
    std::ofstream(folder_ + "/tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
        << "LogLevel Connect\nLogFile \"" << folder_ << "/tinyproxy.log\"\nAllow 127.0.0.1\n";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", folder_ + "/tinyproxy.conf"});
    // At most 200 sleeps of 25 ms, about 5 seconds.
    for (int i = 0; i < 200 && !accepts_connections(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  bool ready() const { return accepts_connections(port_); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    // Opened afresh on each call, so it returns what has been written so far, or an empty string
    // without a file.
    std::ifstream file(folder_ + "/tinyproxy.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  static std::string make_folder() {
    char name[] = "/tmp/zuno-tinyproxy-XXXXXX";
    // mkdtemp replaces the X's in place, so on success name holds the new folder's path.
    return ::mkdtemp(name) ? name : "/tmp";
  }
  std::string folder_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace zuno::testing
