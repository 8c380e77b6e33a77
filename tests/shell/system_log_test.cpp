#include "shell/system_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <vector>

#include "base/fatal.h"
#include "support/dev_log.h"

namespace zuno {
namespace {

struct LoggedRun {
  std::vector<std::string> records;
  int status = -1;
};

// Runs `body` in a child whose standard streams go to the system log, and collects what the
// listener receives until the child has ended and the log has been quiet for a moment. With
// `alive_until` records, the child lives on after `body` (as the app does after writing) until
// that many have arrived, or the log has been quiet for a moment.
template <class Body>
LoggedRun run_logged(testing::DevLogListener& log, Body body, std::size_t alive_until = 0) {
  std::fflush(nullptr);
  int release[2];
  if (::pipe(release) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    redirect_std_streams_to_syslog("zuno-log-test");
    body();
    if (alive_until > 0) {
      char byte;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  ::close(release[0]);
  auto let_go = [&] {
    if (release[1] >= 0) ::close(release[1]);
    release[1] = -1;
  };
  LoggedRun run;
  for (;;) {
    auto record = log.next(std::chrono::milliseconds(1500));
    if (record) {
      run.records.push_back(*record);
      if (run.records.size() >= alive_until) let_go();
      continue;
    }
    let_go();
    if (::waitpid(child, &run.status, WNOHANG) == child) break;
  }
  return run;
}

bool has_record(const LoggedRun& run, const std::string& pattern) {
  std::regex expression(pattern);
  for (const std::string& record : run.records) {
    if (std::regex_search(record, expression)) return true;
  }
  return false;
}

std::string all(const LoggedRun& run) {
  std::string text;
  for (const auto& r : run.records) text += r + "\n";
  return text;
}

TEST(SystemLogTest, StreamsOfTheProcessAndItsChildrenReachTheLogLineByLine) {
  testing::DevLogListener log;
  if (!log.ok()) GTEST_SKIP() << log.reason();
  LoggedRun run = run_logged(
      log,
      [] {
        std::printf("first line on stdout\nsecond line on stdout\n");
        std::fprintf(stderr, "a line on stderr\r\n");
        // A child process started afterwards, as the web view's are, writes into the same log.
        std::system("echo from a child process; echo child error >&2");
      },
      5);
  ASSERT_TRUE(WIFEXITED(run.status));
  // LOG_USER | LOG_INFO for standard output, LOG_USER | LOG_ERR for standard error.
  EXPECT_TRUE(has_record(run, R"(^<14>.*zuno-log-test\[\d+\]: first line on stdout$)")) << all(run);
  EXPECT_TRUE(has_record(run, R"(^<14>.*: second line on stdout$)")) << all(run);
  EXPECT_TRUE(has_record(run, R"(^<11>.*: a line on stderr$)")) << all(run);
  EXPECT_TRUE(has_record(run, R"(^<14>.*: from a child process$)")) << all(run);
  EXPECT_TRUE(has_record(run, R"(^<11>.*: child error$)")) << all(run);
}

TEST(SystemLogTest, AFatalMessageReachesTheLogAlthoughTheProcessEndsAtOnce) {
  testing::DevLogListener log;
  if (!log.ok()) GTEST_SKIP() << log.reason();
  LoggedRun run = run_logged(log, [] { fatal("start-up failed: the reason"); });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 70);
  // The fatal hook's own record, written straight to the socket.
  EXPECT_TRUE(has_record(run, R"(^<11>zuno-log-test\[\d+\]: start-up failed: the reason$)"))
      << all(run);
}

}  // namespace
}  // namespace zuno
