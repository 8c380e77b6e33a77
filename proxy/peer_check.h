#pragma once

// Who may use the media proxy: the policy, and the one owner of what it reads to decide.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "proxy/process_tree.h"
#include "proxy/socket_lookup.h"

namespace zuno {

// Whether the process at the other end of an accepted proxy connection may use the proxy. The
// proxy attaches the user's token to what it relays, and a media element's request carries no
// Origin, so the connecting process is the only thing left to judge. Empty: everyone may.
using PeerCheck = std::function<asio::awaitable<bool>(const asio::ip::tcp::socket&)>;

// A full scan of the tree's known processes reads all their descriptors: what it takes to say no
// to a connection from outside the tree. Scans may come in a burst of this many, then one per
// interval: a program that floods the port costs the tree at most that, however many
// connections it opens.
inline constexpr int full_scan_burst = 4;
inline constexpr std::chrono::milliseconds full_scan_interval{25};
// The tree's member list (children lists, or the whole process list where the kernel keeps
// none) is read again at most once per interval.
inline constexpr std::chrono::milliseconds member_refresh_interval{25};
// Checks that the likely places did not settle, waiting for a full scan or a member refresh,
// at most; a check that finds this many waiting is refused at once. Only a flood fills the
// queue: the app's own connections that the likely places miss come a few at a time, and a scan
// answers all the checks waiting for it together. Each check it holds is a connection held open.
inline constexpr std::size_t max_unsettled_checks = 64;
// From the call to the answer. A check still waiting for scans at its deadline is refused: a
// scan and a member refresh, each due within its interval, settle a check in about 50 ms, so
// this is five times what the design itself makes a check wait. A check the likely places
// settle is answered by them whenever it gets its first look, deadline or not.
inline constexpr std::chrono::milliseconds check_deadline{250};

// Admits a connection only when the socket at its other end is held by a process of `root`'s
// tree and by a process of the same user. Anything that can't be found out refuses.
//
// The looking up and reading of /proc runs on a thread of the checker's own, which alone owns
// the process tree: a check waits there without holding its connection's loop. A check's first
// look is where a new connection's socket usually is: a few reads, no listing, taken once for all
// the checks that came meanwhile (under a flood they share it). What that does not settle waits
// for the next full scan of the known processes, which answers every check waiting for it at
// once; what that does not find waits for the member list to be read again and the new processes
// to be scanned. Scans read a slice at a time, and the checks that came meanwhile take their
// first look before the next slice, so that a flood's scans never stand between a connection and
// the likely places. A yes always comes from a read made after the connection arrived, through a
// scan only before its deadline; a no from a full scan and a member list read that both started
// after it arrived, from its deadline, or from finding max_unsettled_checks others waiting.
class PeerChecker : public std::enable_shared_from_this<PeerChecker> {
 public:
  static std::shared_ptr<PeerChecker> start(pid_t root, SocketLookup lookup);
  ~PeerChecker();
  PeerChecker(const PeerChecker&) = delete;
  PeerChecker& operator=(const PeerChecker&) = delete;

  // Resumes on the caller's executor.
  asio::awaitable<bool> admits(const asio::ip::tcp::socket& connection);
  asio::awaitable<bool> admits(SocketAddressPair peer);

  // Full scans run so far.
  std::size_t full_scans() const { return full_scans_; }

 private:
  struct Owner;
  explicit PeerChecker(std::unique_ptr<Owner> owner);
  std::unique_ptr<Owner> owner_;
  std::atomic<std::size_t> full_scans_{0};
};

PeerCheck process_tree_peers(pid_t root);
PeerCheck process_tree_peers(pid_t root, SocketLookup lookup);

}  // namespace zuno
