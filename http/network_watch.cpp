/*
 * Listens on a routing netlink socket from a thread of its own and calls the given callback when
 * an address or a default route changes. run() waits on that socket and on an eventfd, and hands
 * each datagram to tells_of_path_change(), which walks the messages in it. The destructor writes
 * to the eventfd to wake the thread, then joins it.
 */
#include "http/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zuno::http {

bool tells_of_path_change(std::span<const std::uint8_t> datagram) {
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + at, sizeof header);
    // A length below the header's size could keep the loop from advancing, and one beyond the rest
    // of the datagram would lead reads past its end.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - at) return false;
    switch (header.nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return true;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
        rtmsg route;
        std::memcpy(&route, datagram.data() + at + NLMSG_HDRLEN, sizeof route);
        // A destination prefix of length 0 is the default route; changes to narrower routes or in
        // other tables do not count.
        if (route.rtm_dst_len == 0 && route.rtm_table == RT_TABLE_MAIN) return true;
        break;
      }
      default:
        break;
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
    // Rounding up to the alignment can step past the end after the last message, and the unsigned
    // subtraction in the loop condition would then wrap around.
    if (at > datagram.size()) return false;
  }
  return false;
}

NetworkWatch::NetworkWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  netlink_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!netlink_ || !stop_) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  thread_ = std::thread([this] { run(); });
}

NetworkWatch::~NetworkWatch() {
  // The thread exists only if the constructor got both descriptors and the bind succeeded.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void NetworkWatch::run() {
  std::array<std::uint8_t, 16384> datagram;
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{.fd = netlink_.get(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    // Without MSG_DONTWAIT a wake-up with nothing to read would block here, where the stop signal
    // cannot reach; EAGAIN leads back to poll() instead.
    const ssize_t got = ::recv(netlink_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (got < 0) {
      // The kernel dropped datagrams for a full buffer: something changed, unknown what.
      if (errno == ENOBUFS) changed_();
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return;
    }
    if (tells_of_path_change({datagram.data(), static_cast<std::size_t>(got)})) changed_();
  }
}

}  // namespace zuno::http
