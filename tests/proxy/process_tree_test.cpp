// The process tree over a /proc made of plain files and links: which processes count as the
// root's descendants, with and without the kernel's lists of children; where the likely places
// look; and a scan read in slices with other questions in between.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "proxy/peer_check.h"

namespace zuno {
namespace {

namespace fs = std::filesystem;

struct FakeProcess {
  pid_t pid;
  pid_t parent;
  std::vector<std::uint64_t> sockets;
  // Where another process sits in the kernel's list of children: one whose id was listed
  // there but has since gone to a process with another parent.
  std::vector<pid_t> listed_children;
};

class FakeProc {
 public:
  FakeProc(const std::vector<FakeProcess>& processes, bool children_lists) {
    root_ = fs::temp_directory_path() / ("fake-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const FakeProcess& process : processes) {
      fs::path dir = root_ / std::to_string(process.pid);
      fs::create_directories(dir / "fd");
      fs::create_directories(dir / "task" / std::to_string(process.pid));
      std::ofstream(dir / "stat") << process.pid << " (x (y)) S " << process.parent
                                  << " 1 1 0 -1\n";
      int fd = 3;
      fs::create_symlink("/dev/null", dir / "fd" / "0");
      fs::create_symlink("pipe:[12]", dir / "fd" / "1");
      for (std::uint64_t socket : process.sockets) {
        fs::create_symlink("socket:[" + std::to_string(socket) + "]",
                           dir / "fd" / std::to_string(fd++));
      }
      if (!children_lists) continue;
      std::ofstream children(dir / "task" / std::to_string(process.pid) / "children");
      for (const FakeProcess& other : processes) {
        if (other.parent == process.pid) children << other.pid << " ";
      }
      for (pid_t listed : process.listed_children) children << listed << " ";
    }
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string path() const { return root_.string(); }

  void add_socket(pid_t pid, int fd, std::uint64_t socket) {
    fs::path link = root_ / std::to_string(pid) / "fd" / std::to_string(fd);
    fs::remove(link);
    fs::create_symlink("socket:[" + std::to_string(socket) + "]", link);
  }

 private:
  fs::path root_;
};

TEST(ProcessTreeOverProc, CountsTheRootAndItsDescendantsOnly) {
  // 100 the root; 101 its child, 102 a grandchild; 200 a stranger; 300 a stranger whose id
  // the root's list still names.
  const std::vector<FakeProcess> processes = {
      {100, 1, {1000}, {300}}, {101, 100, {1010, 1011}, {}}, {102, 101, {1020}, {}},
      {200, 1, {2000}, {}},    {300, 1, {3000}, {}},
  };
  struct Case {
    std::uint64_t socket;
    bool held;
  };
  const Case cases[] = {
      {1000, true},  {1011, true}, {1020, true},  {2000, false},
      {3000, false}, {12, false},  {4242, false},
  };
  for (bool children_lists : {true, false}) {
    FakeProc proc(processes, children_lists);
    ProcessTree tree(100, proc.path());
    for (const Case& c : cases) {
      EXPECT_EQ(tree.holds_socket(c.socket), c.held)
          << c.socket << (children_lists ? " from the lists of children" : " from the parents");
    }
    // A socket opened later at a number read before, in the child.
    fs::path link = fs::path(proc.path()) / "101" / "fd" / "3";
    fs::remove(link);
    fs::create_symlink("socket:[1012]", link);
    EXPECT_TRUE(tree.holds_socket(1012));
    EXPECT_FALSE(tree.holds_socket(1010));
    // A helper that started after the first questions.
    fs::create_directories(fs::path(proc.path()) / "103" / "fd");
    std::ofstream(fs::path(proc.path()) / "103" / "stat") << "103 (z) S 100 1 1 0 -1\n";
    fs::create_symlink("socket:[1030]", fs::path(proc.path()) / "103" / "fd" / "5");
    if (children_lists)
      std::ofstream(fs::path(proc.path()) / "100" / "task" / "100" / "children") << "101 103 ";
    EXPECT_TRUE(tree.holds_socket(1030)) << children_lists;
  }
}

// The likely places read a few numbers and list no directory: a new socket at one of the lowest
// numbers not known to be open is found there, one far past them only by a scan of everything.
TEST(ProcessTreeOverProc, TheLikelyPlacesListNoDirectory) {
  // 101's descriptors: 0, 1, then sockets at 3 and 4; 2 is free.
  FakeProc proc({{100, 1, {1000}, {}}, {101, 100, {1010, 1011}, {}}}, true);
  ProcessTree tree(100, proc.path());
  ASSERT_TRUE(tree.holds_socket(1011));
  struct Case {
    const char* name;
    int fd;
    std::uint64_t socket;
    bool likely;
  };
  const Case cases[] = {
      {"the lowest free number", 2, 1012, true},
      {"just past the numbers known", 5, 1013, true},
      {"far past them", 500, 1014, false},
  };
  for (const Case& c : cases) {
    proc.add_socket(101, c.fd, c.socket);
    EXPECT_EQ(tree.find_in_likely_places(c.socket), c.likely) << c.name;
    bool found = false;
    tree.find_everywhere({c.socket}, [&](std::uint64_t) { found = true; });
    EXPECT_TRUE(found) << c.name;
  }
}

// A scan read one descriptor at a time, with likely-place questions in between (which read and
// remember descriptors too), finds what a scan read at once finds.
TEST(ProcessTreeOverProc, AScanReadInSlicesFindsWhatAWholeScanFinds) {
  std::vector<FakeProcess> processes = {{100, 1, {}, {}}, {101, 100, {}, {}}, {102, 101, {}, {}}};
  for (std::uint64_t i = 0; i < 40; ++i) processes[i % 3].sockets.push_back(5000 + i);
  FakeProc proc(processes, true);
  const std::vector<std::uint64_t> sought = {5000, 5017, 5039, 5021, 7777};
  const std::set<std::uint64_t> held = {5000, 5017, 5039, 5021};
  for (std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    ProcessTree tree(100, proc.path());
    tree.refresh_members();
    std::set<std::uint64_t> found;
    int slices = 0;
    ProcessTree::Scan scan =
        tree.scan_everywhere(sought, [&](std::uint64_t socket) { found.insert(socket); });
    for (bool ended = false; !ended; ++slices) {
      ended = scan.advance(slice);
      EXPECT_FALSE(tree.find_in_likely_places(6000 + slices)) << slice;
    }
    EXPECT_EQ(found, held) << slice;
    // One read a slice: the 40 sockets' descriptors alone take 40.
    if (slice == 1) {
      EXPECT_GE(slices, 40);
    }
  }
}

}  // namespace
}  // namespace zuno
