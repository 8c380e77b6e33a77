#include "http/network_watch.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace zuno::http {
namespace {

// One rtnetlink message as the kernel lays it out: the header, then the family's record.
template <class Record>
std::vector<std::uint8_t> message(std::uint16_t type, const Record& record) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof record);
  header.nlmsg_type = type;
  std::vector<std::uint8_t> bytes(NLMSG_ALIGN(header.nlmsg_len), 0);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &record, sizeof record);
  return bytes;
}

rtmsg route(unsigned char destination_length, unsigned char table) {
  rtmsg record{};
  record.rtm_family = AF_INET;
  record.rtm_dst_len = destination_length;
  record.rtm_table = table;
  return record;
}

TEST(NetworkWatch, AddressesAndDefaultRoutesArePathChangesOtherMessagesAreNot) {
  const ifaddrmsg address{};
  const ifinfomsg link{};
  auto joined = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto truncated = message(RTM_NEWADDR, address);
  truncated.resize(truncated.size() - 4);
  auto overlong = message(RTM_NEWADDR, address);
  overlong[0] = 0xff;  // a length past the datagram
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool change;
  } cases[] = {
      {"address added", message(RTM_NEWADDR, address), true},
      {"address removed", message(RTM_DELADDR, address), true},
      {"default route added", message(RTM_NEWROUTE, route(0, RT_TABLE_MAIN)), true},
      {"default route removed", message(RTM_DELROUTE, route(0, RT_TABLE_MAIN)), true},
      {"a subnet's route", message(RTM_NEWROUTE, route(24, RT_TABLE_MAIN)), false},
      {"a local table's route", message(RTM_NEWROUTE, route(0, RT_TABLE_LOCAL)), false},
      {"a link", message(RTM_NEWLINK, link), false},
      {"a link, then an address", joined(message(RTM_NEWLINK, link), message(RTM_DELADDR, address)),
       true},
      {"cut short", truncated, false},
      {"longer than the datagram", overlong, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(tells_of_path_change(c.datagram), c.change) << c.name;
}

// In a network namespace of its own, entered by one thread only (so the test's own network is
// left alone): an address given to an interface there is seen. The watch's socket and the ip
// command, started from that thread, live in that namespace.
TEST(NetworkWatch, SeesAnAddressAddedInItsNamespace) {
  enum class Outcome { seen, not_seen, no_namespace, no_address, not_watching } outcome{};
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome = Outcome::no_namespace;
      return;
    }
    std::atomic<int> changes{0};
    NetworkWatch watch([&] { ++changes; });
    if (!watch.watching()) {
      outcome = Outcome::not_watching;
      return;
    }
    // Every namespace has its own loopback interface.
    if (std::system("ip addr add 10.77.0.1/24 dev lo") != 0) {
      outcome = Outcome::no_address;
      return;
    }
    for (int i = 0; i < 200 && changes == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    outcome = changes > 0 ? Outcome::seen : Outcome::not_seen;
  }).join();
  if (outcome == Outcome::no_namespace)
    GTEST_SKIP() << "no network namespace of its own (not root?)";
  if (outcome == Outcome::no_address) GTEST_SKIP() << "the ip command could not add an address";
  EXPECT_EQ(outcome, Outcome::seen);
}

}  // namespace
}  // namespace zuno::http
