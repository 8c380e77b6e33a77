/*
 * Finds the kernel's record of a TCP socket, with its inode and owning uid, from the socket's
 * address pair. peer_address_pair turns an accepted connection into the pair as the other end sees
 * it; SocketDiag::find then asks the kernel over netlink, while find_in_tcp_tables scans the text
 * tables under /proc for the same answer. Both routes return a SocketRecord in one form: addresses
 * as 32-bit words in network byte order, ports as host-order numbers.
 */
#include "proxy/socket_lookup.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <string>

#include "proxy/proc_text.h"

namespace zuno {
namespace {

// "ADDRESS:PORT" in the tables' hex: the address as the kernel's 32-bit words print on this
// machine, so the parsed word has the byte order of the address in memory. An IPv6 address
// counts only when it is IPv4-mapped (::ffff:a.b.c.d).
std::optional<std::pair<std::uint32_t, std::uint16_t>> parse_table_endpoint(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  // The port must fill exactly four digits, as the tables pad it.
  if (!port || text.size() - colon - 1 != 4) return std::nullopt;
  if (address.size() == 8) {
    auto word = parse_number<std::uint32_t>(address, 16);
    if (!word) return std::nullopt;
    return std::pair{*word, *port};
  }
  if (address.size() != 32) return std::nullopt;
  std::uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    auto word = parse_number<std::uint32_t>(address.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    words[i] = *word;
  }
  // The marker goes through htonl because the table words have memory order too: on a
  // little-endian machine ::ffff: prints as FFFF0000.
  const std::uint32_t mapped_marker = htonl(0x0000ffff);
  if (words[0] != 0 || words[1] != 0 || words[2] != mapped_marker) return std::nullopt;
  return std::pair{words[3], *port};
}

}  // namespace

std::optional<SocketRecord> parse_tcp_table_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  std::vector<std::string_view> fields = fields_of(line);
  // The column titles are turned away here, since a socket row starts with a slot number and a
  // colon. Ten fields are needed because the inode is read from index 9.
  if (fields.size() < 10 || !fields[0].ends_with(':')) return std::nullopt;
  auto local = parse_table_endpoint(fields[1]);
  auto remote = parse_table_endpoint(fields[2]);
  auto uid = parse_number<std::uint32_t>(fields[7]);
  auto inode = parse_number<std::uint64_t>(fields[9]);
  if (!local || !remote || !uid || !inode) return std::nullopt;
  return SocketRecord{{local->first, local->second, remote->first, remote->second}, *inode, *uid};
}

// Builds the netlink message for one lookup. The struct starts zeroed, so the unused address words
// and the padding go out as zeros. The sequence number comes back in the answer and ties it to
// this request.
std::vector<std::byte> socket_diag_request(const SocketAddressPair& pair, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks the one socket up by its address pair.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // With every state bit set, the request rules out no TCP state.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(pair.local_port);
  message.request.id.idiag_dport = htons(pair.remote_port);
  // The addresses already have network byte order and are copied as they are; only the ports need
  // htons.
  message.request.id.idiag_src[0] = pair.local_address;
  message.request.id.idiag_dst[0] = pair.remote_address;
  // The socket's cookie isn't known here, and this value tells the kernel not to compare it.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::byte> bytes(sizeof message);
  std::memcpy(bytes.data(), &message, sizeof message);
  return bytes;
}

// Checks each length before reading the part it covers, and copies the structs out because the
// span need not be aligned for them. An error message from the kernel, such as for a socket it
// can't find, has another type and gives no result.
std::optional<SocketRecord> parse_socket_diag_answer(std::span<const std::byte> answer,
                                                     std::uint32_t sequence) {
  nlmsghdr header;
  if (answer.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, answer.data(), sizeof header);
  // The length the message claims must cover its own header and fit in the bytes received.
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size()) return std::nullopt;
  if (header.nlmsg_seq != sequence || header.nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return std::nullopt;
  }
  inet_diag_msg message;
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof message)) return std::nullopt;
  std::memcpy(&message, answer.data() + NLMSG_HDRLEN, sizeof message);
  if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) return std::nullopt;
  SocketRecord record;
  record.pair.local_port = ntohs(message.id.idiag_sport);
  record.pair.remote_port = ntohs(message.id.idiag_dport);
  // An IPv6 socket talking IPv4 carries the IPv4 address in the mapped form's last word.
  const int word = message.idiag_family == AF_INET ? 0 : 3;
  record.pair.local_address = message.id.idiag_src[word];
  record.pair.remote_address = message.id.idiag_dst[word];
  record.inode = message.idiag_inode;
  record.uid = message.idiag_uid;
  return record;
}

SocketDiag::SocketDiag()
    : socket_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  // Without a netlink socket the object stays usable, and each find returns nothing.
  if (!socket_) return;
  // The kernel answers while the request is being sent; the limit only guards against a kernel
  // that someday doesn't.
  timeval limit{0, 200000};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Sends one request and blocks until its answer arrives or a receive fails, which includes running
// into the time limit. Each call takes a new sequence number, so a late answer to request 5 is
// passed over while request 6 waits.
std::optional<SocketRecord> SocketDiag::find(const SocketAddressPair& pair) {
  if (!socket_) return std::nullopt;
  const std::uint32_t sequence = ++sequence_;
  std::vector<std::byte> request = socket_diag_request(pair, sequence);
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_.get(), request.data(), request.size(), 0,
               reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::byte answer[4096];
  // Answers to earlier requests that timed out may still be queued: skip them.
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t size = ::recv(socket_.get(), answer, sizeof answer, 0);
    if (size < 0) return std::nullopt;
    nlmsghdr header;
    if (static_cast<std::size_t>(size) < sizeof header) return std::nullopt;
    std::memcpy(&header, answer, sizeof header);
    if (header.nlmsg_seq != sequence) continue;
    return parse_socket_diag_answer(std::span(answer, size), sequence);
  }
  return std::nullopt;
}

// Slower than a direct lookup, as it may read every row. The second table matters because an IPv6
// socket talking IPv4 is listed there in mapped form, which parses to the same pair. A table that
// can't be opened yields no rows and the search moves on.
std::optional<SocketRecord> find_in_tcp_tables(const SocketAddressPair& pair) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream rows(table);
    std::string row;
    while (std::getline(rows, row)) {
      auto record = parse_tcp_table_line(row);
      if (record && record->pair == pair) return record;
    }
  }
  return std::nullopt;
}

// Swaps the two ends, so that a lookup finds the peer's socket and not this one. For a connection
// accepted on port 9000 from port 50000, local_port is 50000 and remote_port 9000. A closed
// connection or a non-IPv4 end gives no pair.
std::optional<SocketAddressPair> peer_address_pair(const asio::ip::tcp::socket& connection) {
  std::error_code error;
  auto local = connection.local_endpoint(error);
  if (error) return std::nullopt;
  auto remote = connection.remote_endpoint(error);
  if (error || !local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  SocketAddressPair pair;
  // to_uint returns host order; htonl brings it to the memory order that the lookups compare.
  pair.local_address = htonl(remote.address().to_v4().to_uint());
  pair.local_port = remote.port();
  pair.remote_address = htonl(local.address().to_v4().to_uint());
  pair.remote_port = local.port();
  return pair;
}

}  // namespace zuno
