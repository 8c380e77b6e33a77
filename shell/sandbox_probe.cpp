/*
 * Runs bubblewrap once as a trial and turns the outcome into success or a described failure. start
 * checks both tools, spawns the child with its standard error on a pipe and returns without
 * waiting; wait reads that pipe to its end within the limit, reaps the child and judges its exit
 * status. A failure met in start is kept in the probe and handed out by wait. The child's id marks
 * ownership: it is -1 whenever there is nothing to kill or reap, and the moves, wait and the
 * destructor rely on that.
 */
#include "shell/sandbox_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

// Handed to the child unchanged, so the PATH that finds `true` is the app's own.
extern char** environ;

namespace zuno::shell {
namespace {

// Enough of bubblewrap's complaint for the message: it writes one line.
constexpr std::size_t kept_stderr = 1024;

// Without a newline, find gives npos and substr keeps the whole text, so an unfinished line works
// too.
std::string first_line(std::string_view text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> probe_argv(const std::string& bubblewrap) {
  // The namespaces and mounts of WebKit's web process that can fail on their own: a kernel or
  // container that refuses user namespaces, network namespaces or a fresh /proc. `true` from
  // PATH, found in /usr (merged or not, /bin and /lib come along when they are directories).
  return {bubblewrap,
          "--unshare-pid",
          "--unshare-net",
          "--unshare-uts",
          "--unshare-ipc",
          "--die-with-parent",
          "--ro-bind",
          "/usr",
          "/usr",
          "--ro-bind-try",
          "/lib",
          "/lib",
          "--ro-bind-try",
          "/lib64",
          "/lib64",
          "--ro-bind-try",
          "/bin",
          "/bin",
          "--proc",
          "/proc",
          "--dev",
          "/dev",
          "--tmpfs",
          "/tmp",
          "--",
          "true"};
}

}  // namespace

bool sandbox_turned_off(const char* value) {
  return value != nullptr && std::string_view(value) != "0";
}

std::string sandbox_failure_message(const SandboxFailure& failure, const SandboxTools& tools) {
  const std::string off = "or set " + std::string(sandbox_off_variable) +
                          "=1 to run the web content without WebKit's sandbox knowingly";
  // With a detail the sentence reads "which cannot be run (Permission denied): install"; without
  // one the brackets vanish as well.
  std::string because = failure.detail.empty() ? "" : " (" + failure.detail + ")";
  switch (failure.problem) {
    case SandboxProblem::no_bubblewrap:
      return "WebKit's sandbox for web content needs bubblewrap (" + tools.bubblewrap +
             "), which cannot be run" + because + ": install the bubblewrap package, " + off + ".";
    case SandboxProblem::no_dbus_proxy:
      return "WebKit's sandbox for web content needs xdg-dbus-proxy (" + tools.dbus_proxy +
             "), which cannot be run" + because + ": install the xdg-dbus-proxy package, " + off +
             ".";
    case SandboxProblem::no_isolation:
      break;
  }
  return "WebKit's sandbox for web content cannot start because bubblewrap may not create "
         "the namespaces it needs here" +
         because +
         ", as when unprivileged user namespaces are turned off: allow them for this user, " + off +
         ".";
}

SandboxProbe SandboxProbe::start(SandboxTools tools) {
  SandboxProbe probe;
  probe.tools_ = std::move(tools);
  // Moves the probe out, so each use must return at once. The child's id is still -1 here, which
  // leaves the destructor nothing to kill.
  auto fail = [&](SandboxProblem problem, std::string detail) {
    probe.failed_early_ = true;
    probe.early_failure_ = SandboxFailure{problem, std::move(detail)};
    return std::move(probe);
  };
  // WebKit starts the D-Bus proxy under bubblewrap before the first web process.
  if (::access(probe.tools_.bubblewrap.c_str(), X_OK) != 0) {
    return fail(SandboxProblem::no_bubblewrap, std::strerror(errno));
  }
  if (::access(probe.tools_.dbus_proxy.c_str(), X_OK) != 0) {
    return fail(SandboxProblem::no_dbus_proxy, std::strerror(errno));
  }

  int pipe_ends[2];
  // Close-on-exec is set as the pipe is made: a process started by another thread in between could
  // otherwise inherit the write end and hold back the end of file that wait() reads for.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return fail(SandboxProblem::no_isolation,
                std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  unique_fd read_end(pipe_ends[0]);
  // A local on purpose: this process must not hold a write end while wait() reads, or the pipe
  // would never end.
  unique_fd write_end(pipe_ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy: the child's standard error is the pipe, and no other
  // descriptor of the app reaches it.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  std::vector<std::string> args = probe_argv(probe.tools_.bubblewrap);
  // These pointers lead into `args`, which must stay unchanged until the spawn is done; the list
  // ends with a null.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, probe.tools_.bubblewrap.c_str(), &actions, nullptr,
                              argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return fail(SandboxProblem::no_bubblewrap, std::strerror(spawned));
  probe.child_ = child;
  probe.stderr_ = std::move(read_end);
  return probe;
}

// Taking the id and leaving -1 behind makes sure that only one of the two probes kills or reaps
// the child.
SandboxProbe::SandboxProbe(SandboxProbe&& other) noexcept
    : tools_(std::move(other.tools_)),
      child_(std::exchange(other.child_, -1)),
      stderr_(std::move(other.stderr_)),
      failed_early_(other.failed_early_),
      early_failure_(std::move(other.early_failure_)) {}

SandboxProbe& SandboxProbe::operator=(SandboxProbe&& other) noexcept {
  if (this != &other) {
    // The child held so far must go before its id is overwritten, or nobody could reap it.
    // Assigning a probe to itself would kill its own trial, hence the test above.
    kill_and_reap();
    tools_ = std::move(other.tools_);
    child_ = std::exchange(other.child_, -1);
    stderr_ = std::move(other.stderr_);
    failed_early_ = other.failed_early_;
    early_failure_ = std::move(other.early_failure_);
  }
  return *this;
}

SandboxProbe::~SandboxProbe() {
  kill_and_reap();
}

void SandboxProbe::kill_and_reap() {
  // More than a shortcut: kill with -1 would signal every process the user may signal.
  if (child_ < 0) return;
  ::kill(child_, SIGKILL);
  while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process, so it must not be kept.
  child_ = -1;
}

Result<Done, SandboxFailure> SandboxProbe::wait(std::chrono::milliseconds limit) {
  using R = Result<Done, SandboxFailure>;
  if (failed_early_) return R::failure(early_failure_);
  // Reached on a second wait and by a probe whose child was moved away.
  if (child_ < 0) return R::failure({SandboxProblem::no_isolation, "the trial was already used"});

  // Standard error ends when bubblewrap and what it ran have gone; reading it to its end also
  // keeps a chatty child from blocking on a full pipe.
  std::string said;
  // Fixed once, so output and interrupted calls do not extend the limit, and on a clock that
  // setting the system time does not move.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round: with a limit of 2000 ms and 500 gone, poll waits at most 1500.
    // The cast drops fractions, so less than one millisecond left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_and_reap();
      return R::failure({SandboxProblem::no_isolation, "bubblewrap did not finish within " +
                                                           std::to_string(limit.count()) + " ms"});
    }
    pollfd watched{stderr_.get(), POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout is not judged here: the next round finds the deadline passed, and there the child
    // is killed.
    if (ready <= 0) continue;
    char buffer[512];
    ssize_t got = ::read(stderr_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The size is tested before appending, so 1023 kept bytes can still grow by a full buffer to
    // 1535. Later output is read and dropped.
    if (said.size() < kept_stderr) said.append(buffer, static_cast<std::size_t>(got));
  }
  stderr_.reset();

  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Cleared before any return below, so that the destructor does not signal a number that is no
  // longer ours.
  child_ = -1;
  // Happens, for example, when SIGCHLD is ignored and the kernel reaps children itself; with no
  // status to judge, the trial counts as failed.
  if (reaped < 0) {
    return R::failure({SandboxProblem::no_isolation,
                       std::string("cannot wait for bubblewrap: ") + std::strerror(errno)});
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Done{};
  std::string detail = first_line(said);
  // What bubblewrap said goes first; a silent exit with 1 becomes "bubblewrap exited with status
  // 1".
  if (detail.empty()) {
    detail = WIFSIGNALED(status)
                 ? "bubblewrap ended by signal " + std::to_string(WTERMSIG(status))
                 : "bubblewrap exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return R::failure({SandboxProblem::no_isolation, std::move(detail)});
}

}  // namespace zuno::shell
