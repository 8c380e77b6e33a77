#include "proxy/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include "base/c_handle.h"
#include "base/fatal.h"
#include "base/unique_fd.h"
#include "proxy/proc_text.h"

namespace zuno {
namespace {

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
  unique_fd file(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t size; (size = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (size < 0) return std::nullopt;
    text.append(buffer, size);
  }
  return text;
}

// The children of a process from its threads' lists; nothing where the kernel keeps none.
std::optional<std::vector<pid_t>> children_from_threads(int pid_dir) {
  unique_fd tasks(::openat(pid_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

}  // namespace

std::optional<std::uint64_t> parse_socket_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  auto inode =
      parse_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
  if (!inode || *inode == 0) return std::nullopt;
  return inode;
}

std::optional<pid_t> parse_stat_parent(std::string_view stat) {
  // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses of its own.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields = fields_of(stat.substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  return parse_number<pid_t>(fields[1]);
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
  unique_fd pid_dir;
  unique_fd fd_dir;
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

  // Reads descriptor `fd` and remembers what it holds.
  std::uint64_t read(int fd, std::uint64_t tick) {
    std::uint64_t found = read_descriptor(fd_dir.get(), fd);
    // A number past the known ones that holds nothing is not remembered: the lowest numbers not
    // known to be open would otherwise creep upwards with every probe.
    if (found == unread && static_cast<std::size_t>(fd) >= slots.size()) return found;
    if (static_cast<std::size_t>(fd) >= slots.size()) slots.resize(fd + 1);
    Slot& slot = slots[fd];
    if (found != slot.content) {
      slot.content = found;
      slot.changed = tick;
      put_first(recent, fd, max_recent);
    }
    return found;
  }

  void note_found(int fd, std::uint64_t tick) {
    last_found = tick;
    put_first(hints, fd, max_hints);
  }

  bool known_at(int fd) const {
    return static_cast<std::size_t>(fd) < slots.size() && slots[fd].content != unread;
  }

  // The `count` lowest numbers not known to be open: where the kernel puts a new descriptor.
  std::vector<int> lowest_unknown(std::size_t count) const {
    std::vector<int> numbers;
    for (int fd = 0; numbers.size() < count; ++fd) {
      if (!known_at(fd)) numbers.push_back(fd);
    }
    return numbers;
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

// One question put to the members: the sockets still sought, read in the order of its steps,
// each number at most once, as many reads at a time as its owner allows.
class ProcessTree::Search {
 public:
  // The likely places: a few reads, no listing. Everywhere: whatever it takes.
  enum class Reach { likely_places, everywhere };

  Search(std::vector<Member*> members, std::vector<std::uint64_t> sought,
         std::function<void(std::uint64_t)> found, std::uint64_t tick, Reach reach)
      : members_(std::move(members)),
        sought_(std::move(sought)),
        found_(std::move(found)),
        tick_(tick),
        steps_(reach == Reach::likely_places ? likely_steps : everywhere_steps),
        tried_(members_.size()),
        known_(members_.size()) {}

  bool done() const { return sought_.empty(); }

  // Reads up to `reads` more numbers; true once nothing is sought or nothing is left to read.
  bool advance(std::size_t reads) {
    while (!done()) {
      if (next_ == plan_.size() && !plan_next()) return true;
      if (reads == 0) return false;
      auto [m, fd] = plan_[next_++];
      if (fd == list_marker) {
        list(m);
        --reads;
      } else if (read(m, fd)) {
        --reads;
      }
    }
    return true;
  }

 private:
  enum class Step {
    // The numbers where sockets were found before.
    hints,
    // The lowest numbers not known to be open.
    lowest_unknown,
    // The numbers that changed lately.
    recent,
    // Each member listed, and the numbers not read before read.
    listed_new,
    // Every other descriptor, the latest changed first. A socket sits at a number read before
    // only when that descriptor was closed and its number given out again.
    known,
    end,
  };
  static constexpr Step likely_steps[] = {Step::hints, Step::lowest_unknown, Step::recent,
                                          Step::end};
  static constexpr Step everywhere_steps[] = {Step::hints, Step::recent, Step::listed_new,
                                              Step::known, Step::end};
  // In the plan, the listing of a member's directory.
  static constexpr int list_marker = -1;

  // The reads of the next step, or of the next member in a step that goes a member at a time;
  // false when every step is done.
  bool plan_next() {
    plan_.clear();
    next_ = 0;
    while (plan_.empty()) {
      switch (steps_[step_]) {
        case Step::hints:
          for (std::size_t m = 0; m < members_.size(); ++m) plan_each(m, members_[m]->hints);
          break;
        case Step::lowest_unknown:
          for (std::size_t m = 0; m < members_.size(); ++m) {
            plan_each(m, members_[m]->lowest_unknown(new_number_probes));
          }
          break;
        case Step::recent:
          for (std::size_t m = 0; m < members_.size(); ++m) plan_each(m, members_[m]->recent);
          break;
        case Step::listed_new:
          if (member_ < members_.size()) {
            plan_.emplace_back(member_++, list_marker);
            continue;
          }
          break;
        case Step::known:
          if (member_ < members_.size()) {
            plan_known(member_++);
            continue;
          }
          break;
        case Step::end:
          return false;
      }
      ++step_;
      member_ = 0;
    }
    return true;
  }

  void plan_each(std::size_t m, const std::vector<int>& numbers) {
    for (int fd : numbers) plan_.emplace_back(m, fd);
  }

  // Reads the numbers a member's listing shows that were not read before; the others are kept
  // for the known step.
  void list(std::size_t m) {
    Member& member = *members_[m];
    auto numbers = member.list();
    if (!numbers) return;
    for (int fd : *numbers) {
      if (member.known_at(fd)) {
        known_[m].push_back(fd);
      } else {
        plan_.emplace_back(m, fd);
      }
    }
  }

  void plan_known(std::size_t m) {
    const Member& member = *members_[m];
    std::stable_sort(known_[m].begin(), known_[m].end(), [&](int a, int b) {
      return member.slots[a].changed > member.slots[b].changed;
    });
    plan_each(m, known_[m]);
  }

  // Reads one number not tried yet; false when it was tried before.
  bool read(std::size_t m, int fd) {
    auto& seen = tried_[m];
    if (static_cast<std::size_t>(fd) >= seen.size()) seen.resize(fd + 1, 0);
    if (seen[fd]) return false;
    seen[fd] = 1;
    std::uint64_t content = members_[m]->read(fd, tick_);
    auto at = std::find(sought_.begin(), sought_.end(), content);
    if (at == sought_.end()) return true;
    sought_.erase(at);
    members_[m]->note_found(fd, tick_);
    found_(content);
    return true;
  }

  std::vector<Member*> members_;
  std::vector<std::uint64_t> sought_;
  std::function<void(std::uint64_t)> found_;
  std::uint64_t tick_;
  const Step* steps_;
  std::size_t step_ = 0;
  // The member the current step goes on with, in the steps that go a member at a time.
  std::size_t member_ = 0;
  // Reads planned, by member index and number, and the next one to make.
  std::vector<std::pair<std::size_t, int>> plan_;
  std::size_t next_ = 0;
  std::vector<std::vector<char>> tried_;
  std::vector<std::vector<int>> known_;
};

ProcessTree::Scan::Scan(ProcessTree* tree, std::unique_ptr<Search> search)
    : tree_(tree), search_(std::move(search)) {
  ++tree_->open_scans_;
}

ProcessTree::Scan::Scan(Scan&& other) noexcept
    : tree_(std::exchange(other.tree_, nullptr)), search_(std::move(other.search_)) {}

ProcessTree::Scan& ProcessTree::Scan::operator=(Scan&& other) noexcept {
  if (this != &other) {
    close();
    tree_ = std::exchange(other.tree_, nullptr);
    search_ = std::move(other.search_);
  }
  return *this;
}

ProcessTree::Scan::~Scan() {
  close();
}

void ProcessTree::Scan::close() {
  if (tree_) --tree_->open_scans_;
  tree_ = nullptr;
  search_.reset();
}

bool ProcessTree::Scan::advance(std::size_t reads) {
  return !search_ || search_->advance(reads);
}

ProcessTree::ProcessTree(pid_t root, std::string proc) : root_(root), proc_(std::move(proc)) {}

ProcessTree::~ProcessTree() = default;

std::size_t ProcessTree::size() const {
  return members_.size();
}

std::vector<ProcessTree::Member*> ProcessTree::likeliest_first(std::size_t first) {
  std::vector<Member*> order;
  for (std::size_t i = first; i < members_.size(); ++i) order.push_back(&members_[i]);
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->last_found > b->last_found; });
  return order;
}

void ProcessTree::find_in_likely_places(std::vector<std::uint64_t> sought,
                                        const std::function<void(std::uint64_t)>& found) {
  std::erase_if(sought,
                [](std::uint64_t inode) { return inode == unread || inode == not_a_socket; });
  if (sought.empty()) return;
  Search search(likeliest_first(), std::move(sought), found, ++clock_,
                Search::Reach::likely_places);
  search.advance(likely_place_reads);
}

bool ProcessTree::find_in_likely_places(std::uint64_t inode) {
  bool held = false;
  find_in_likely_places({inode}, [&](std::uint64_t) { held = true; });
  return held;
}

ProcessTree::Scan ProcessTree::scan_everywhere(std::vector<std::uint64_t> sought,
                                               std::function<void(std::uint64_t)> found,
                                               std::size_t first_member) {
  std::erase_if(sought,
                [](std::uint64_t inode) { return inode == unread || inode == not_a_socket; });
  return Scan(this,
              std::make_unique<Search>(likeliest_first(first_member), std::move(sought),
                                       std::move(found), ++clock_, Search::Reach::everywhere));
}

void ProcessTree::find_everywhere(std::vector<std::uint64_t> sought,
                                  const std::function<void(std::uint64_t)>& found,
                                  std::size_t first_member) {
  Scan scan = scan_everywhere(std::move(sought), found, first_member);
  while (!scan.advance(std::numeric_limits<std::size_t>::max())) {
  }
}

bool ProcessTree::holds_socket(std::uint64_t inode) {
  if (find_in_likely_places(inode)) return true;
  bool held = false;
  find_everywhere(
      {inode}, [&](std::uint64_t) { held = true; }, refresh_members());
  if (!held) find_everywhere({inode}, [&](std::uint64_t) { held = true; });
  return held;
}

void ProcessTree::forget_descriptors() {
  for (Member& member : members_) {
    member.slots.clear();
    member.hints.clear();
    member.recent.clear();
  }
}

std::size_t ProcessTree::refresh_members() {
  if (open_scans_ != 0) fatal("process tree: members refreshed under an open scan");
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
  unique_fd pid_dir(
      ::open((proc_ + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pid_dir) return;
  // The id may have gone to another process since it was listed: the parent must still match.
  if (parent) {
    auto stat = read_small_file_at(pid_dir.get(), "stat");
    if (!stat || parse_stat_parent(*stat) != parent) return;
  }
  unique_fd fd_dir(::openat(pid_dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_dir) return;
  Member member;
  member.pid = pid;
  member.pid_dir = std::move(pid_dir);
  member.fd_dir = std::move(fd_dir);
  members_.push_back(std::move(member));
}

std::unordered_map<pid_t, std::vector<pid_t>> ProcessTree::children_by_parent() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  CHandle<DIR, ::closedir> proc(::opendir(proc_.c_str()));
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

}  // namespace zuno
