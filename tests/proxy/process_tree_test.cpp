// The process tree over a /proc made of plain files and links: which processes count as the
// root's descendants, with and without the kernel's lists of children.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace zuno
