#include "proxy/peer_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <utility>

namespace zuno {
namespace {

// An owned descriptor, closed once.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

template <class Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits at runs of spaces, ignoring them at both ends.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t start = line.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// "ADDRESS:PORT" in the tables' hex: the address as the kernel's 32-bit words print on this
// machine, so the parsed word has the byte order of the address in memory. An IPv6 address
// counts only when it is IPv4-mapped (::ffff:a.b.c.d).
std::optional<std::pair<std::uint32_t, std::uint16_t>> parse_table_endpoint(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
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
  const std::uint32_t mapped_marker = htonl(0x0000ffff);
  if (words[0] != 0 || words[1] != 0 || words[2] != mapped_marker) return std::nullopt;
  return std::pair{words[3], *port};
}

// What a descriptor's entry holds, as remembered: never read (or gone), some other file, or
// the inode of a socket.
constexpr std::uint64_t unread = 0;
constexpr std::uint64_t not_a_socket = ~std::uint64_t{0};

std::uint64_t read_descriptor(int fd_dir, int fd) {
  char name[16];
  auto [end, error] = std::to_chars(name, name + sizeof name - 1, fd);
  *end = '\0';
  char link[64];
  ssize_t size = ::readlinkat(fd_dir, name, link, sizeof link);
  if (size <= 0) return unread;
  if (static_cast<std::size_t>(size) >= sizeof link) return not_a_socket;
  return parse_socket_link(std::string_view(link, size)).value_or(not_a_socket);
}

// The descriptor numbers a process holds; nothing when its directory can't be read (the process
// has ended, or it may not be looked at).
std::optional<std::vector<int>> list_descriptors(int fd_dir) {
  if (::lseek(fd_dir, 0, SEEK_SET) < 0) return std::nullopt;
  std::vector<int> numbers;
  alignas(8) char buffer[16384];
  for (;;) {
    long size = ::syscall(SYS_getdents64, fd_dir, buffer, sizeof buffer);
    if (size < 0) return std::nullopt;
    if (size == 0) break;
    for (long at = 0; at < size;) {
      auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (auto number = parse_number<int>(entry->d_name)) numbers.push_back(*number);
      at += entry->d_reclen;
    }
  }
  return numbers;
}

std::optional<std::string> read_small_file_at(int dir, const std::string& path) {
  OwnedFd file(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t size; (size = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (size < 0) return std::nullopt;
    text.append(buffer, size);
  }
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_socket_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  auto inode =
      parse_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
  if (!inode || *inode == 0) return std::nullopt;
  return inode;
}

std::optional<SocketRecord> parse_tcp_table_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  std::vector<std::string_view> fields = fields_of(line);
  if (fields.size() < 10 || !fields[0].ends_with(':')) return std::nullopt;
  auto local = parse_table_endpoint(fields[1]);
  auto remote = parse_table_endpoint(fields[2]);
  auto uid = parse_number<std::uint32_t>(fields[7]);
  auto inode = parse_number<std::uint64_t>(fields[9]);
  if (!local || !remote || !uid || !inode) return std::nullopt;
  return SocketRecord{{local->first, local->second, remote->first, remote->second}, *inode, *uid};
}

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
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(pair.local_port);
  message.request.id.idiag_dport = htons(pair.remote_port);
  message.request.id.idiag_src[0] = pair.local_address;
  message.request.id.idiag_dst[0] = pair.remote_address;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::byte> bytes(sizeof message);
  std::memcpy(bytes.data(), &message, sizeof message);
  return bytes;
}

std::optional<SocketRecord> parse_socket_diag_answer(std::span<const std::byte> answer,
                                                     std::uint32_t sequence) {
  nlmsghdr header;
  if (answer.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, answer.data(), sizeof header);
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

std::optional<pid_t> parse_stat_parent(std::string_view stat) {
  // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses of its own.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields = fields_of(stat.substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  return parse_number<pid_t>(fields[1]);
}

SocketDiag::SocketDiag()
    : socket_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (socket_ < 0) return;
  // The kernel answers while the request is being sent; the limit only guards against a kernel
  // that someday doesn't.
  timeval limit{0, 200000};
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

SocketDiag::~SocketDiag() {
  if (socket_ >= 0) ::close(socket_);
}

std::optional<SocketRecord> SocketDiag::find(const SocketAddressPair& pair) {
  if (socket_ < 0) return std::nullopt;
  std::lock_guard guard(lock_);
  const std::uint32_t sequence = ++sequence_;
  std::vector<std::byte> request = socket_diag_request(pair, sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::byte answer[4096];
  // Answers to earlier requests that timed out may still be queued: skip them.
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t size = ::recv(socket_, answer, sizeof answer, 0);
    if (size < 0) return std::nullopt;
    nlmsghdr header;
    if (static_cast<std::size_t>(size) < sizeof header) return std::nullopt;
    std::memcpy(&header, answer, sizeof header);
    if (header.nlmsg_seq != sequence) continue;
    return parse_socket_diag_answer(std::span(answer, size), sequence);
  }
  return std::nullopt;
}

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

// One process of the tree.
struct ProcessTree::Member {
  struct Slot {
    std::uint64_t content = unread;
    // When a read found something new there: numbers that changed lately are the likeliest to
    // change again, as a client's short-lived connections come and go on the same few numbers.
    std::uint64_t changed = 0;
  };

  pid_t pid = 0;
  // Both stay open: they keep naming this process even after it ends and its id goes to
  // another, when reading through them simply fails.
  OwnedFd pid_dir;
  OwnedFd fd_dir;
  // By descriptor number.
  std::vector<Slot> slots;
  // Numbers where peers were found, the latest first: a client that drops a connection and
  // opens the next one usually gets the same number back.
  std::vector<int> hints;
  // Numbers whose content changed lately, the latest first.
  std::vector<int> recent;
  std::uint64_t last_found = 0;
  bool gone = false;

  static constexpr std::size_t max_hints = 8;
  static constexpr std::size_t max_recent = 16;

  static void put_first(std::vector<int>& list, int fd, std::size_t limit) {
    list.erase(std::remove(list.begin(), list.end(), fd), list.end());
    list.insert(list.begin(), fd);
    if (list.size() > limit) list.resize(limit);
  }

  // Reads descriptor `fd` and remembers what it holds; true when it is the socket sought.
  bool read_is(int fd, std::uint64_t inode, std::uint64_t tick) {
    std::uint64_t found = read_descriptor(fd_dir.get(), fd);
    if (static_cast<std::size_t>(fd) >= slots.size()) slots.resize(fd + 1);
    Slot& slot = slots[fd];
    if (found != slot.content) {
      slot.content = found;
      slot.changed = tick;
      put_first(recent, fd, max_recent);
    }
    if (found != inode) return false;
    last_found = tick;
    put_first(hints, fd, max_hints);
    return true;
  }

  bool known_at(int fd) const {
    return static_cast<std::size_t>(fd) < slots.size() && slots[fd].content != unread;
  }

  // Lists the descriptors and forgets numbers that are no longer open.
  std::optional<std::vector<int>> list() {
    auto numbers = list_descriptors(fd_dir.get());
    if (!numbers) {
      gone = true;
      return std::nullopt;
    }
    std::vector<char> open(slots.size(), 0);
    for (int fd : *numbers) {
      if (static_cast<std::size_t>(fd) < open.size()) open[fd] = 1;
    }
    for (std::size_t fd = 0; fd < slots.size(); ++fd) {
      if (!open[fd]) slots[fd].content = unread;
    }
    return numbers;
  }
};

ProcessTree::ProcessTree(pid_t root, std::string proc) : root_(root), proc_(std::move(proc)) {}

ProcessTree::~ProcessTree() = default;

bool ProcessTree::holds_socket(std::uint64_t inode) {
  if (inode == unread || inode == not_a_socket) return false;
  std::lock_guard guard(lock_);
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.last_found > b.last_found; });
  if (search(inode, 0)) return true;
  // A helper started since the last look, or none known yet.
  return search(inode, refresh_members());
}

void ProcessTree::forget_descriptors() {
  std::lock_guard guard(lock_);
  for (Member& member : members_) {
    member.slots.clear();
    member.hints.clear();
    member.recent.clear();
  }
}

bool ProcessTree::search(std::uint64_t inode, std::size_t first) {
  const std::uint64_t tick = ++clock_;
  auto members = std::span(members_).subspan(first);
  // Cheapest first, over every process: the numbers where peers were found before, then the
  // numbers that changed lately (a few reads, no listing); then, from the listing, numbers not
  // read before; then every other descriptor, the latest changed first. A socket sits at a
  // number read before only when that descriptor was closed and its number given out again.
  std::vector<std::vector<char>> tried(members.size());
  auto try_read = [&](std::size_t m, int fd) {
    auto& seen = tried[m];
    if (static_cast<std::size_t>(fd) >= seen.size()) seen.resize(fd + 1, 0);
    if (seen[fd]) return false;
    seen[fd] = 1;
    return members[m].read_is(fd, inode, tick);
  };
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (int fd : std::vector<int>(members[m].hints)) {
      if (try_read(m, fd)) return true;
    }
  }
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (int fd : std::vector<int>(members[m].recent)) {
      if (try_read(m, fd)) return true;
    }
  }
  std::vector<std::vector<int>> still_to_read(members.size());
  for (std::size_t m = 0; m < members.size(); ++m) {
    Member& member = members[m];
    auto numbers = member.list();
    if (!numbers) continue;
    for (int fd : *numbers) {
      if (member.known_at(fd)) {
        still_to_read[m].push_back(fd);
      } else if (try_read(m, fd)) {
        return true;
      }
    }
  }
  for (std::size_t m = 0; m < members.size(); ++m) {
    Member& member = members[m];
    std::stable_sort(still_to_read[m].begin(), still_to_read[m].end(), [&](int a, int b) {
      return member.slots[a].changed > member.slots[b].changed;
    });
    for (int fd : still_to_read[m]) {
      if (try_read(m, fd)) return true;
    }
  }
  return false;
}

std::size_t ProcessTree::refresh_members() {
  std::erase_if(members_, [](const Member& member) { return member.gone; });
  const std::size_t first_new = members_.size();
  if (members_.empty()) add_member(root_, std::nullopt);
  // Each thread's list of the children it started; where the kernel keeps no such lists, the
  // parent of every process on the machine.
  std::optional<std::unordered_map<pid_t, std::vector<pid_t>>> parents;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::optional<std::vector<pid_t>> children = children_from_threads(members_[i].pid_dir.get());
    if (!children) {
      if (!parents) parents = children_by_parent();
      auto found = parents->find(members_[i].pid);
      children = found == parents->end() ? std::vector<pid_t>() : found->second;
    }
    for (pid_t child : *children) {
      bool known = std::any_of(members_.begin(), members_.end(),
                               [&](const Member& member) { return member.pid == child; });
      if (!known) add_member(child, members_[i].pid);
    }
  }
  return first_new;
}

void ProcessTree::add_member(pid_t pid, std::optional<pid_t> parent) {
  OwnedFd pid_dir(
      ::open((proc_ + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pid_dir) return;
  // The id may have gone to another process since it was listed: the parent must still match.
  if (parent) {
    auto stat = read_small_file_at(pid_dir.get(), "stat");
    if (!stat || parse_stat_parent(*stat) != parent) return;
  }
  OwnedFd fd_dir(::openat(pid_dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_dir) return;
  Member member;
  member.pid = pid;
  member.pid_dir = std::move(pid_dir);
  member.fd_dir = std::move(fd_dir);
  members_.push_back(std::move(member));
}

std::optional<std::vector<pid_t>> ProcessTree::children_from_threads(int pid_dir) {
  OwnedFd tasks(::openat(pid_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return std::vector<pid_t>();
  auto threads = list_descriptors(tasks.get());
  if (!threads) return std::vector<pid_t>();
  std::vector<pid_t> children;
  for (int thread : *threads) {
    auto text = read_small_file_at(tasks.get(), std::to_string(thread) + "/children");
    if (!text) {
      if (errno == ENOENT && thread == threads->front()) return std::nullopt;
      continue;
    }
    for (std::string_view field : fields_of(*text)) {
      if (auto child = parse_number<pid_t>(field)) children.push_back(*child);
    }
  }
  return children;
}

std::unordered_map<pid_t, std::vector<pid_t>> ProcessTree::children_by_parent() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(proc_.c_str()), ::closedir);
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc.get())) {
    auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid) continue;
    auto stat = read_small_file_at(::dirfd(proc.get()), std::string(entry->d_name) + "/stat");
    if (!stat) continue;
    if (auto parent = parse_stat_parent(*stat)) children[*parent].push_back(*pid);
  }
  return children;
}

std::optional<SocketAddressPair> peer_address_pair(const asio::ip::tcp::socket& connection) {
  std::error_code error;
  auto local = connection.local_endpoint(error);
  if (error) return std::nullopt;
  auto remote = connection.remote_endpoint(error);
  if (error || !local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  SocketAddressPair pair;
  pair.local_address = htonl(remote.address().to_v4().to_uint());
  pair.local_port = remote.port();
  pair.remote_address = htonl(local.address().to_v4().to_uint());
  pair.remote_port = local.port();
  return pair;
}

PeerCheck process_tree_peers(pid_t root, SocketLookup lookup) {
  auto tree = std::make_shared<ProcessTree>(root);
  const std::uint32_t uid = ::getuid();
  return [tree, uid, lookup = std::move(lookup)](const asio::ip::tcp::socket& connection) {
    std::optional<SocketAddressPair> pair = peer_address_pair(connection);
    if (!pair) return false;
    std::optional<SocketRecord> peer = lookup(*pair);
    if (!peer || peer->pair != *pair || peer->inode == 0) return false;
    // Another user's process is never one of ours: refused without a look at any process.
    if (peer->uid != uid) return false;
    return tree->holds_socket(peer->inode);
  };
}

PeerCheck process_tree_peers(pid_t root) {
  auto diag = std::make_shared<SocketDiag>();
  SocketLookup lookup;
  if (diag->available()) {
    lookup = [diag](const SocketAddressPair& pair) { return diag->find(pair); };
  } else {
    lookup = find_in_tcp_tables;
  }
  return process_tree_peers(root, std::move(lookup));
}

}  // namespace zuno
