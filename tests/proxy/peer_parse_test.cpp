// The texts and messages the peer check reads: descriptor links, the TCP tables, sock_diag
// answers and /proc/PID/stat.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>

#include "proxy/peer_check.h"

namespace zuno {
namespace {

const std::uint32_t loopback = htonl(INADDR_LOOPBACK);

// The text has to match from its first character to the closing bracket, with nothing but digits
// between. The top of the range is 64 bits: 18446744073709551614 is 2^64 - 2 and fits, while 2^64
// must give nothing instead of wrapping round to 0, an inode that is refused as well.
TEST(ParseSocketLink, TakesTheInodeOfSocketsOnly) {
  struct Case {
    const char* link;
    std::optional<std::uint64_t> inode;
  };
  const Case cases[] = {
      {"socket:[12345]", 12345},
      {"socket:[18446744073709551614]", 18446744073709551614ull},
      {"socket:[18446744073709551616]", std::nullopt},  // does not fit
      {"socket:[0]", std::nullopt},
      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt},
      {"socket:[-5]", std::nullopt},
      {"socket:[12345", std::nullopt},
      {"socket:12345]", std::nullopt},
      {"pipe:[12345]", std::nullopt},
      {"anon_inode:[eventfd]", std::nullopt},
      {"/tmp/socket:[12345]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_socket_link(c.link), c.inode) << c.link;
}

// Ports are hexadecimal in host order: D431 is 54321, C350 is 50000 and 0016 is 22. An IPv6
// address is four words printed like the IPv4 one, so the mapped prefix shows as 00000000 00000000
// FFFF0000 and the last word is the IPv4 address. The row of ::1 lacks that FFFF0000 and has no
// IPv4 form, so it gives no record.
TEST(ParseTcpTableLine, ReadsAddressesUidAndInodeOfIpv4AndMappedRows) {
  struct Case {
    const char* name;
    const char* line;
    // Nothing here means the line must give no record; the uid and inode of such a case are then
    // not compared.
    std::optional<SocketAddressPair> pair;
    std::uint32_t uid;
    std::uint64_t inode;
  };
  const Case cases[] = {
      {"header",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       std::nullopt, 0, 0},
      {"ipv4 connection",
       "   3: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
       "54321 1 0000000000000000 20 4 30 10 -1",
       SocketAddressPair{loopback, 0xD431, loopback, 0x1F90}, 1000, 54321},
      {"ipv4 listener on any address",
       "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
       "777 1 0000000000000000 100 0 0 10 0",
       SocketAddressPair{0, 22, 0, 0}, 0, 777},
      {"ipv6 row of an ipv4-mapped connection",
       "   1: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F90 01 "
       "00000000:00000000 00:00000000 00000000   105        0 99 1 0000000000000000 20 4 0 10 -1",
       SocketAddressPair{loopback, 0xC350, loopback, 0x1F90}, 105, 99},
      {"ipv6 row of ::1",
       "   2: 00000000000000000000000001000000:C350 00000000000000000000000001000000:1F90 01 "
       "00000000:00000000 00:00000000 00000000   105        0 98 1 0000000000000000 20 4 0 10 -1",
       std::nullopt, 0, 0},
      {"bad hex",
       "   3: 0100007G:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 5",
       std::nullopt, 0, 0},
      {"port of five digits",
       "   3: 0100007F:D4310 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 5",
       std::nullopt, 0, 0},
      {"cut short", "   3: 0100007F:D431 0100007F:1F90 01 00000000:00000000", std::nullopt, 0, 0},
      {"empty", "", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    auto record = parse_tcp_table_line(c.line);
    // Has to be an ASSERT: once both sides agree and the empty records are skipped, c.pair is
    // known to hold a value and can be dereferenced.
    ASSERT_EQ(record.has_value(), c.pair.has_value()) << c.name;
    if (!record) continue;
    EXPECT_EQ(record->pair, *c.pair) << c.name;
    EXPECT_EQ(record->uid, c.uid) << c.name;
    EXPECT_EQ(record->inode, c.inode) << c.name;
  }
}

// An answer as the kernel frames it: a netlink header and one inet_diag_msg.
std::vector<std::byte> diag_answer(std::uint32_t sequence, std::uint16_t type, std::uint8_t family,
                                   std::uint64_t inode, std::uint32_t uid) {
  // The header's 16 bytes are already a multiple of netlink's alignment, so the message follows
  // with no gap, where a reader expects the payload. The braces zero all fields not set below.
  struct {
    nlmsghdr header;
    inet_diag_msg message;
  } answer{};
  answer.header.nlmsg_len = sizeof answer;
  answer.header.nlmsg_type = type;
  answer.header.nlmsg_seq = sequence;
  answer.message.idiag_family = family;
  answer.message.id.idiag_sport = htons(40000);
  answer.message.id.idiag_dport = htons(8080);
  // An IPv4 socket keeps its address in word 0 of the four; an IPv6 socket talking IPv4 keeps it
  // in word 3, behind the 0xffff marker in word 2.
  const int word = family == AF_INET6 ? 3 : 0;
  if (family == AF_INET6) {
    answer.message.id.idiag_src[2] = htonl(0xffff);
    answer.message.id.idiag_dst[2] = htonl(0xffff);
  }
  answer.message.id.idiag_src[word] = loopback;
  answer.message.id.idiag_dst[word] = loopback;
  // The message has only 32 bits for the inode, so a larger argument would lose its upper half
  // here.
  answer.message.idiag_inode = static_cast<std::uint32_t>(inode);
  answer.message.idiag_uid = uid;
  std::vector<std::byte> bytes(sizeof answer);
  std::memcpy(bytes.data(), &answer, sizeof answer);
  return bytes;
}

TEST(ParseSocketDiagAnswer, TakesTheRecordOfItsOwnAnswerOnly) {
  const SocketAddressPair pair{loopback, 40000, loopback, 8080};
  struct Case {
    const char* name;
    std::vector<std::byte> answer;
    bool found;
  };
  // Sized for header and error body, 16 + 20 = 36 bytes, and zero-filled, so the request header
  // echoed inside nlmsgerr stays blank.
  std::vector<std::byte> error(NLMSG_LENGTH(sizeof(nlmsgerr)));
  {
    nlmsghdr header{};
    header.nlmsg_len = error.size();
    header.nlmsg_type = NLMSG_ERROR;
    // The sequence is the one asked for, so the message type alone must keep this from being taken
    // for a record.
    header.nlmsg_seq = 7;
    nlmsgerr body{};
    body.error = -ENOENT;
    std::memcpy(error.data(), &header, sizeof header);
    std::memcpy(error.data() + NLMSG_HDRLEN, &body, sizeof body);
  }
  auto cut = diag_answer(7, SOCK_DIAG_BY_FAMILY, AF_INET, 4242, 1000);
  // One byte is gone while nlmsg_len still claims the full size, so the claimed length has to be
  // held against the bytes received.
  cut.resize(cut.size() - 1);
  auto short_length = diag_answer(7, SOCK_DIAG_BY_FAMILY, AF_INET, 4242, 1000);
  {
    nlmsghdr header;
    std::memcpy(&header, short_length.data(), sizeof header);
    // The reverse of the cut answer: all bytes are present, but the header claims 16 + 8 = 24, too
    // few for an inet_diag_msg.
    header.nlmsg_len = NLMSG_LENGTH(8);
    std::memcpy(short_length.data(), &header, sizeof header);
  }
  const Case cases[] = {
      {"ipv4 socket", diag_answer(7, SOCK_DIAG_BY_FAMILY, AF_INET, 4242, 1000), true},
      {"ipv6 socket talking ipv4", diag_answer(7, SOCK_DIAG_BY_FAMILY, AF_INET6, 4242, 1000), true},
      {"no such socket", error, false},
      {"an earlier request's answer", diag_answer(6, SOCK_DIAG_BY_FAMILY, AF_INET, 4242, 1000),
       false},
      {"other message type", diag_answer(7, NLMSG_DONE, AF_INET, 4242, 1000), false},
      {"other family", diag_answer(7, SOCK_DIAG_BY_FAMILY, AF_UNIX, 4242, 1000), false},
      {"cut short", cut, false},
      {"length too short for the message", short_length, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    auto record = parse_socket_diag_answer(c.answer, 7);
    ASSERT_EQ(record.has_value(), c.found) << c.name;
    if (!record) continue;
    EXPECT_EQ(record->pair, pair) << c.name;
    EXPECT_EQ(record->inode, 4242u) << c.name;
    EXPECT_EQ(record->uid, 1000u) << c.name;
  }
}

// A process name may itself hold spaces and parentheses, so fields count from the last ")". In "78
// (a) b) (c) S 42" that leaves "S 42" and parent 42; counting from the first would take "b)" for
// the state. Parent 0 is a real answer, distinct from nothing.
TEST(ParseStatParent, TakesTheFieldAfterTheState) {
  struct Case {
    const char* stat;
    std::optional<pid_t> parent;
  };
  const Case cases[] = {
      {"1234 (bash) S 1200 1234 1234 34816 1234 4194304", 1200},
      {"77 (Web Content) R 12 77 77 0 -1", 12},
      {"78 (a) b) (c) S 42 78 78 0 -1", 42},
      {"79 (x) Z 0 79", 0},
      {"80 (x) S", std::nullopt},
      {"81 (x) S y", std::nullopt},
      {"82 (x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stat_parent(c.stat), c.parent) << c.stat;
}

}  // namespace
}  // namespace zuno
