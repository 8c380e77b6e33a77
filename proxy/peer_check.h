#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuno {

// Whether the process at the other end of an accepted proxy connection may use the proxy. The
// proxy attaches the user's token to what it relays, and a media element's request carries no
// Origin, so the connecting process is the only thing left to judge. Empty: everyone may.
using PeerCheck = std::function<bool(const asio::ip::tcp::socket&)>;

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

// The socket inode of a descriptor's link text, "socket:[INODE]"; nothing for any other file.
std::optional<std::uint64_t> parse_socket_link(std::string_view link);

// One row of /proc/net/tcp, or of /proc/net/tcp6 when its addresses are IPv4-mapped; nothing
// for the header and for rows that are neither.
std::optional<SocketRecord> parse_tcp_table_line(std::string_view line);

// The sock_diag request for the one TCP socket whose own address pair is `pair`.
std::vector<std::byte> socket_diag_request(const SocketAddressPair& pair, std::uint32_t sequence);

// The kernel's answer to socket_diag_request: the socket's record, or nothing when the answer
// is an error (no such socket), belongs to another request, or is cut short.
std::optional<SocketRecord> parse_socket_diag_answer(std::span<const std::byte> answer,
                                                     std::uint32_t sequence);

// The parent's process id in the text of /proc/PID/stat.
std::optional<pid_t> parse_stat_parent(std::string_view stat);

// Finds a socket by its own address pair.
using SocketLookup = std::function<std::optional<SocketRecord>(const SocketAddressPair&)>;

// Asks the kernel over a sock_diag netlink socket: one request, one answer, whatever the number
// of sockets on the machine. Safe to call from several threads.
class SocketDiag {
 public:
  SocketDiag();
  ~SocketDiag();
  SocketDiag(const SocketDiag&) = delete;
  SocketDiag& operator=(const SocketDiag&) = delete;

  bool available() const { return socket_ >= 0; }
  std::optional<SocketRecord> find(const SocketAddressPair& pair);

 private:
  std::mutex lock_;
  int socket_ = -1;
  std::uint32_t sequence_ = 0;
};

// Reads the text tables /proc/net/tcp and /proc/net/tcp6: the kernel writes out every socket
// of the network namespace each time.
std::optional<SocketRecord> find_in_tcp_tables(const SocketAddressPair& pair);

// The running processes that descend from a root process, the root included, and the socket
// descriptors they hold. What it learns is kept: which processes are in the tree, and for each
// the socket behind every descriptor number it has read and the numbers where peers were found
// before, so that the usual question (a helper's new connection) costs a read or two. Safe to
// call from several threads.
class ProcessTree {
 public:
  explicit ProcessTree(pid_t root, std::string proc = "/proc");
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Whether a process of the tree holds a descriptor of the socket with this inode. A process
  // that can't be read counts as not holding it.
  bool holds_socket(std::uint64_t inode);

  // Forgets what was learnt about descriptors (the processes stay): the next question pays for
  // a full scan. For measuring that cost.
  void forget_descriptors();

 private:
  struct Member;
  // Looks among the members from `first` on.
  bool search(std::uint64_t inode, std::size_t first);
  // Drops members that have ended and adds the tree's new processes; the index of the first
  // new one.
  std::size_t refresh_members();
  void add_member(pid_t pid, std::optional<pid_t> parent);
  // The children of a process from its threads' lists; nothing where the kernel keeps none.
  static std::optional<std::vector<pid_t>> children_from_threads(int pid_dir);
  std::unordered_map<pid_t, std::vector<pid_t>> children_by_parent();

  std::mutex lock_;
  pid_t root_;
  std::string proc_;
  std::vector<Member> members_;
  std::uint64_t clock_ = 0;
};

// Admits a connection only when the socket at its other end is held by a process of `root`'s
// tree and by a process of the same user. Anything that can't be found out refuses.
PeerCheck process_tree_peers(pid_t root);
PeerCheck process_tree_peers(pid_t root, SocketLookup lookup);

// The address pair of the socket at the other end of a loopback connection: the connection's
// own pair, turned round. Nothing when the connection's addresses can't be read.
std::optional<SocketAddressPair> peer_address_pair(const asio::ip::tcp::socket& connection);

}  // namespace zuno
