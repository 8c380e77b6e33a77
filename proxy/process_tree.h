#pragma once

// The processes that descend from a root process and the sockets they hold, read from /proc.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuno {

// The socket inode of a descriptor's link text, "socket:[INODE]"; nothing for any other file.
std::optional<std::uint64_t> parse_socket_link(std::string_view link);

// The parent's process id in the text of /proc/PID/stat.
std::optional<pid_t> parse_stat_parent(std::string_view stat);

// How many descriptors a look in the likely places reads at most, whatever the size of the tree
// and however many sockets it looks for: what a stranger's connection costs too (a read of
// /proc/PID/fd/N takes a few microseconds). Enough for the numbers where peers were found in the
// likeliest process and the lowest free numbers of the likeliest few.
inline constexpr std::size_t likely_place_reads = 16;
// How many of the lowest numbers not known to be open a look in the likely places reads per
// process: the kernel gives a new descriptor the lowest free number.
inline constexpr std::size_t new_number_probes = 4;

// The running processes that descend from a root process, the root included, and the socket
// descriptors they hold. What it learns is kept: which processes are in the tree, and for each
// the socket behind every descriptor number it has read and the numbers where sockets were found
// before, so that the usual question (a helper's new connection) costs a read or two. Not
// thread-safe: it belongs to one owner, which asks from one thread at a time.
//
// Every answer that a socket is held comes from reading the descriptor when asked. Reading
// /proc blocks: ask from a thread that may wait.
class ProcessTree {
 public:
  class Scan;

  explicit ProcessTree(pid_t root, std::string proc = "/proc");
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Looks where a new connection's socket usually is, in the processes already known: the
  // numbers where sockets were found before, the lowest numbers not known to be open, and the
  // numbers that changed lately. At most likely_place_reads reads and no listing of a directory,
  // however many processes and descriptors the tree has and however many sockets are sought;
  // calls `found` for each one found.
  void find_in_likely_places(std::vector<std::uint64_t> sought,
                             const std::function<void(std::uint64_t)>& found);
  // The same for one socket: true when a process holds it.
  bool find_in_likely_places(std::uint64_t inode);

  // Reads the children of the tree's processes again: drops the processes that ended and adds
  // the ones started since, after the others. Where the kernel keeps no lists of children, this
  // reads the parent of every process on the machine. Returns the index of the first process
  // added. Not while a Scan is open: a broken invariant.
  std::size_t refresh_members();

  // Reads every descriptor of every known process (from the `first_member`th on) until each of
  // `sought` is found, calling `found` for each one found, a slice at a time (Scan::advance).
  // Those not found are held by no process of the tree as it was at the last refresh.
  Scan scan_everywhere(std::vector<std::uint64_t> sought, std::function<void(std::uint64_t)> found,
                       std::size_t first_member = 0);

  // scan_everywhere read to its end at once.
  void find_everywhere(std::vector<std::uint64_t> sought,
                       const std::function<void(std::uint64_t)>& found,
                       std::size_t first_member = 0);

  // The three above in turn, for one socket: likely places, members refreshed, everywhere. A
  // process that can't be read counts as not holding it.
  bool holds_socket(std::uint64_t inode);

  // Forgets what was learnt about descriptors (the processes stay): the next question pays for
  // a full scan. For measuring that cost.
  void forget_descriptors();

  // How many processes the tree had at the last refresh.
  std::size_t size() const;

 private:
  struct Member;
  class Search;
  std::unordered_map<pid_t, std::vector<pid_t>> children_by_parent();
  void add_member(pid_t pid, std::optional<pid_t> parent);
  // The members from `first` on, those where sockets were found lately first (the web view's
  // network process). The list itself keeps its order: a Scan may be half way through it.
  std::vector<Member*> likeliest_first(std::size_t first = 0);

  pid_t root_;
  std::string proc_;
  std::vector<Member> members_;
  std::uint64_t clock_ = 0;
  // Scans not yet ended: they point into members_, which refresh_members changes.
  std::size_t open_scans_ = 0;
};

// A search of the whole tree that its owner reads on a slice at a time, answering other
// questions (find_in_likely_places) in between. Move-only; ending it early is allowed.
class ProcessTree::Scan {
 public:
  Scan(Scan&& other) noexcept;
  Scan& operator=(Scan&& other) noexcept;
  ~Scan();

  // Reads up to `reads` more descriptors (listing one process's directory counts as one). True
  // once every socket sought is found or every descriptor has been read.
  bool advance(std::size_t reads);

 private:
  friend class ProcessTree;
  Scan(ProcessTree* tree, std::unique_ptr<Search> search);
  void close();

  ProcessTree* tree_ = nullptr;
  std::unique_ptr<Search> search_;
};

}  // namespace zuno
