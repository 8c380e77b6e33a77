#include "shell/sandbox_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace zuno::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SandboxProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zuno-sandbox-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

  fs::path dir_;
};

// Stand-ins for bubblewrap and the D-Bus proxy, one row per way the sandbox can be missing.
TEST_F(SandboxProbeTest, TellsWhatIsMissingFromWhatBubblewrapDid) {
  struct Case {
    const char* name;
    std::optional<std::string> bubblewrap;  // script body; nothing: no such file
    bool bubblewrap_executable;
    bool dbus_proxy_present;
    std::optional<SandboxProblem> problem;  // nothing: the sandbox can start
    const char* detail;
  };
  const Case cases[] = {
      {"works", "exit 0", true, true, std::nullopt, ""},
      {"works though chatty", "echo 'bwrap: note' >&2; exit 0", true, true, std::nullopt, ""},
      {"namespaces refused",
       "echo 'bwrap: Creating new namespace failed: nesting depth or "
       "/proc/sys/user/max_*_namespaces exceeded (ENOSPC)' >&2\necho second line >&2\nexit 1",
       true, true, SandboxProblem::no_isolation,
       "bwrap: Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces "
       "exceeded (ENOSPC)"},
      {"fails silently", "exit 3", true, true, SandboxProblem::no_isolation,
       "bubblewrap exited with status 3"},
      {"killed", "kill -9 $$", true, true, SandboxProblem::no_isolation,
       "bubblewrap ended by signal 9"},
      {"not installed", std::nullopt, true, true, SandboxProblem::no_bubblewrap,
       "No such file or directory"},
      {"not executable", "exit 0", false, true, SandboxProblem::no_bubblewrap, "Permission denied"},
      {"no D-Bus proxy", "exit 0", true, false, SandboxProblem::no_dbus_proxy,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxTools tools;
    tools.bubblewrap = c.bubblewrap ? script("bwrap", *c.bubblewrap, c.bubblewrap_executable)
                                    : (dir_ / "missing-bwrap").string();
    tools.dbus_proxy = c.dbus_proxy_present ? script("xdg-dbus-proxy", "exit 0")
                                            : (dir_ / "missing-proxy").string();
    auto outcome = SandboxProbe::start(tools).wait(10s);
    ASSERT_EQ(outcome.ok(), !c.problem.has_value()) << (outcome.ok() ? "" : outcome.error().detail);
    if (!c.problem) continue;
    EXPECT_EQ(outcome.error().problem, *c.problem);
    EXPECT_EQ(outcome.error().detail, c.detail);

    // One sentence that names the missing piece and WebKit's switch.
    std::string message = sandbox_failure_message(outcome.error(), tools);
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    EXPECT_NE(message.find("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"), std::string::npos)
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(message.back(), '.');
    const std::string& named =
        *c.problem == SandboxProblem::no_dbus_proxy ? tools.dbus_proxy : tools.bubblewrap;
    if (*c.problem != SandboxProblem::no_isolation) {
      EXPECT_NE(message.find(named), std::string::npos) << message;
    } else {
      EXPECT_NE(message.find("user namespaces"), std::string::npos) << message;
    }
    fs::remove(dir_ / "bwrap");
    fs::remove(dir_ / "xdg-dbus-proxy");
  }
}

TEST_F(SandboxProbeTest, BubblewrapThatHangsFailsAtTheLimitAndIsEnded) {
  std::string marker = (dir_ / "still-running").string();
  SandboxTools tools;
  // Writes the marker only if it outlives the wait by two seconds.
  tools.bubblewrap = script("bwrap", "sleep 2; touch " + marker + "; sleep 30");
  tools.dbus_proxy = script("xdg-dbus-proxy", "exit 0");
  auto started = std::chrono::steady_clock::now();
  auto outcome = SandboxProbe::start(tools).wait(300ms);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().problem, SandboxProblem::no_isolation);
  EXPECT_EQ(outcome.error().detail, "bubblewrap did not finish within 300 ms");
  EXPECT_LT(waited, 2s);
  ::sleep(3);
  EXPECT_FALSE(fs::exists(marker)) << "the hung trial was left running";
}

TEST_F(SandboxProbeTest, ADroppedTrialDoesNotOutliveItsProbe) {
  std::string marker = (dir_ / "still-running").string();
  SandboxTools tools;
  tools.bubblewrap = script("bwrap", "sleep 2; touch " + marker);
  tools.dbus_proxy = script("xdg-dbus-proxy", "exit 0");
  {
    auto probe = SandboxProbe::start(tools);
    SandboxProbe moved = std::move(probe);
  }
  ::sleep(3);
  EXPECT_FALSE(fs::exists(marker));
}

// The WebKit switch's values as WebKitGTK 2.50 reads them: observed by running a web view with
// each value and looking for bubblewrap among its children.
TEST(SandboxSwitch, AnyValueButZeroTurnsTheSandboxOff) {
  EXPECT_FALSE(sandbox_turned_off(nullptr));
  EXPECT_FALSE(sandbox_turned_off("0"));
  for (const char* value : {"1", "", "yes", "false"}) {
    EXPECT_TRUE(sandbox_turned_off(value)) << value;
  }
}

// The real bubblewrap, run by a user without privileges in a throwaway user namespace, with and
// without user namespaces allowed inside it: the probe tells the two apart as WebKit would meet
// them.
class RealBubblewrap : public ::testing::TestWithParam<bool> {};

// In a child: unshares a user namespace in which the parent maps root and nobody, optionally
// turns off further user namespaces there, becomes nobody and runs the probe. Exit status 0 when
// the probe succeeded, 1 when it failed with no_isolation, 2 otherwise; what it said goes to
// `report`.
int probe_as_nobody(bool user_namespaces_allowed, int report) {
  int go[2], ready[2];
  if (::pipe(go) != 0 || ::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(3);
    char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
    if (!user_namespaces_allowed) {
      std::ofstream("/proc/sys/user/max_user_namespaces") << "0\n";
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    auto outcome = SandboxProbe::start().wait(20s);
    std::string said = outcome.ok() ? "ok" : outcome.error().detail;
    (void)!::write(report, said.data(), said.size());
    ::_exit(outcome.ok() ? 0 : outcome.error().problem == SandboxProblem::no_isolation ? 1 : 2);
  }
  ::close(go[0]);
  ::close(ready[1]);
  // A child that could not make its namespace has gone before the go-ahead: writing to it must
  // not end the test (ThreadSanitizer's own thread in the forked child makes unshare fail).
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  char byte;
  bool mapped = ::read(ready[0], &byte, 1) == 1;
  if (mapped) {
    std::string pid = std::to_string(child);
    std::ofstream("/proc/" + pid + "/uid_map") << "0 0 1\n65534 65534 1\n";
    std::ofstream("/proc/" + pid + "/gid_map") << "0 0 1\n65534 65534 1\n";
  }
  (void)!::write(go[1], "x", 1);
  ::close(go[1]);
  ::close(ready[0]);
  ::sigaction(SIGPIPE, &before, nullptr);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(RealBubblewrap, ProbeSeesWhetherUserNamespacesMayBeMade) {
  bool allowed = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "maps users into a namespace: needs root";
  if (::access("/usr/bin/bwrap", X_OK) != 0 || ::access("/usr/bin/xdg-dbus-proxy", X_OK) != 0) {
    GTEST_SKIP() << "bubblewrap or xdg-dbus-proxy is not installed";
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int status = probe_as_nobody(allowed, report[1]);
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(report[0]);
  if (status == 3) GTEST_SKIP() << "cannot make a user namespace here";
  if (allowed) {
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "ok");
  } else {
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("bwrap:"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(UserNamespaces, RealBubblewrap, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "allowed" : "denied"; });

}  // namespace
}  // namespace zuno::shell
