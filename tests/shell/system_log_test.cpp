#include "shell/system_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
// listener receives until the child has ended and the log has been quiet for a moment.
template <class Body>
LoggedRun run_logged(testing::DevLogListener& log, Body body) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    redirect_std_streams_to_syslog("zuno-log-test");
    body();
    ::_exit(0);
  }
  LoggedRun run;
  for (;;) {
    auto record = log.next(std::chrono::milliseconds(1500));
    if (record) {
      run.records.push_back(*record);
      continue;
    }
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
  LoggedRun run = run_logged(log, [] {
    std::printf("first line on stdout\nsecond line on stdout\n");
    std::fprintf(stderr, "a line on stderr\r\n");
    // A child process started afterwards, as the web view's are, writes into the same log.
    std::system("echo from a child process; echo child error >&2");
    // The app lives on after writing; here the reader thread is given the time it would have.
    ::usleep(500000);
  });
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
