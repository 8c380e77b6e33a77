#pragma once

// Finding a TCP socket on this machine by its address pair: which socket (its inode) and whose
// (its user). Over sock_diag netlink, or from the text tables in /proc/net where that is missing.

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace zuno {

// One IPv4 TCP socket's address pair as that socket sees it. Addresses in network byte order,
// as in sockaddr_in; ports in host order.
struct SocketAddressPair {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
  bool operator==(const SocketAddressPair&) const = default;
};

// What the kernel's socket tables say about one socket.
struct SocketRecord {
  SocketAddressPair pair;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

// One row of /proc/net/tcp, or of /proc/net/tcp6 when its addresses are IPv4-mapped; nothing
// for the header and for rows that are neither.
std::optional<SocketRecord> parse_tcp_table_line(std::string_view line);

// The sock_diag request for the one TCP socket whose own address pair is `pair`.
std::vector<std::byte> socket_diag_request(const SocketAddressPair& pair, std::uint32_t sequence);

// The kernel's answer to socket_diag_request: the socket's record, or nothing when the answer
// is an error (no such socket), belongs to another request, or is cut short.
std::optional<SocketRecord> parse_socket_diag_answer(std::span<const std::byte> answer,
                                                     std::uint32_t sequence);

// Finds a socket by its own address pair.
using SocketLookup = std::function<std::optional<SocketRecord>(const SocketAddressPair&)>;

// Asks the kernel over a sock_diag netlink socket: one request, one answer, whatever the number
// of sockets on the machine. One thread at a time.
class SocketDiag {
 public:
  SocketDiag();
  SocketDiag(const SocketDiag&) = delete;
  SocketDiag& operator=(const SocketDiag&) = delete;

  bool available() const { return static_cast<bool>(socket_); }
  std::optional<SocketRecord> find(const SocketAddressPair& pair);

 private:
  unique_fd socket_;
  std::uint32_t sequence_ = 0;
};

// Reads the text tables /proc/net/tcp and /proc/net/tcp6: the kernel writes out every socket
// of the network namespace each time.
std::optional<SocketRecord> find_in_tcp_tables(const SocketAddressPair& pair);

// The address pair of the socket at the other end of a loopback connection: the connection's
// own pair, turned round. Nothing when the connection's addresses can't be read.
std::optional<SocketAddressPair> peer_address_pair(const asio::ip::tcp::socket& connection);

}  // namespace zuno
