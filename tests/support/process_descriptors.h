#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zuno::testing {

// One TCP socket a process holds, as the kernel's tables list it.
struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  // The kernel's state number: 1 established, 4 and 5 FIN-WAIT-1 and -2, 8 CLOSE-WAIT, 10 listen.
  int state = 0;
};

// The descriptors a process holds, from /proc.
struct ProcessDescriptors {
  int total = 0;
  // Sockets found in the TCP tables.
  std::vector<TcpSocket> tcp;
  // Sockets in none of the kernel's tables: a TCP socket that has closed under its descriptor
  // (both ends sent their FIN, or a reset came) is no longer listed.
  int closed_tcp = 0;
  // UNIX, netlink and UDP sockets.
  int other_sockets = 0;
  // Pipes, event and timer descriptors, epoll, files.
  int other = 0;

  // Descriptors of TCP connections in any state, listening sockets left out.
  int connections() const {
    int count = closed_tcp;
    for (const TcpSocket& socket : tcp) count += socket.state != 10;
    return count;
  }
};

inline const char* tcp_state_name(int state) {
  static const char* const names[] = {"?",          "ESTABLISHED", "SYN-SENT",  "SYN-RECV",
                                      "FIN-WAIT-1", "FIN-WAIT-2",  "TIME-WAIT", "CLOSE",
                                      "CLOSE-WAIT", "LAST-ACK",    "LISTEN",    "CLOSING"};
  return state > 0 && state < 12 ? names[state] : names[0];
}

namespace detail {

// The socket inodes a /proc/PID/net table lists, from the column `inode_column` (0-based).
inline std::vector<std::string> listed_inodes(const std::string& table, int inode_column) {
  std::vector<std::string> inodes;
  std::ifstream lines(table);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i <= inode_column && fields >> field; ++i) {
      if (i == inode_column) inodes.push_back(field);
    }
  }
  return inodes;
}

inline std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

}  // namespace detail

inline ProcessDescriptors process_descriptors(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessDescriptors found;
  std::map<std::string, int> socket_inodes;  // inode -> descriptors naming it
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (link_error) continue;
    ++found.total;
    if (target.rfind("socket:[", 0) == 0) {
      ++socket_inodes[target.substr(8, target.size() - 9)];
    } else {
      ++found.other;
    }
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream lines(proc + table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto named = socket_inodes.find(inode);
      if (named == socket_inodes.end()) continue;
      const TcpSocket socket{.local_port = detail::port_of(local),
                             .remote_port = detail::port_of(remote),
                             .state = std::stoi(state, nullptr, 16)};
      found.tcp.insert(found.tcp.end(), named->second, socket);
      socket_inodes.erase(named);
    }
  }
  const std::pair<const char*, int> other_tables[] = {
      {"/net/unix", 6}, {"/net/netlink", 9}, {"/net/udp", 9}, {"/net/udp6", 9}};
  for (const auto& [table, column] : other_tables) {
    for (const std::string& inode : detail::listed_inodes(proc + table, column)) {
      auto named = socket_inodes.find(inode);
      if (named == socket_inodes.end()) continue;
      found.other_sockets += named->second;
      socket_inodes.erase(named);
    }
  }
  for (const auto& [inode, count] : socket_inodes) found.closed_tcp += count;
  return found;
}

}  // namespace zuno::testing
