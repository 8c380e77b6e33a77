#pragma once

// Whether WebKit's sandbox for web content can start on this machine, asked before the web view
// exists. WebKit itself does not report a sandbox that fails to launch: it ends the whole
// process (a GLib error, SIGTRAP) when bubblewrap or its D-Bus proxy cannot start, before any
// signal could reach the window. So the window host runs bubblewrap once, with the namespaces
// WebKit asks for, while GTK starts, and stops with a message of its own when that fails.
// No GTK here.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zuno::shell {

// The programs WebKitGTK runs for its sandbox: it looks for neither on PATH.
struct SandboxTools {
  std::string bubblewrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

// WebKit's own switch for running web content without the sandbox, knowingly.
inline constexpr std::string_view sandbox_off_variable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Whether the switch is on for `value` (the variable's value, null when unset) as WebKitGTK
// reads it: set to anything but "0" (checked on 2.50, where an empty value turns it off too).
bool sandbox_turned_off(const char* value);

enum class SandboxProblem {
  no_bubblewrap,  // not installed or not executable
  no_dbus_proxy,  // not installed or not executable
  no_isolation,   // bubblewrap ran and could not make the namespaces (or did not finish)
};

struct SandboxFailure {
  SandboxProblem problem = SandboxProblem::no_isolation;
  // What bubblewrap said (its first line on standard error), or why it could not be run.
  std::string detail;
};

// One sentence for the user and the log: what is missing, and WebKit's switch for running
// without the sandbox.
std::string sandbox_failure_message(const SandboxFailure& failure, const SandboxTools& tools);

// A trial run of bubblewrap as WebKit runs its web process: new PID, network, UTS and IPC
// namespaces (and, for a user without privileges, the user namespace bubblewrap makes for
// them), a read-only /usr, a fresh /proc, /dev and /tmp, running `true`. Owns the child until it
// has been waited for; a probe dropped unwaited kills and reaps it.
class SandboxProbe {
 public:
  // Starts the trial without waiting for it. A bubblewrap that cannot be started at all fails
  // here already, and is reported by wait().
  static SandboxProbe start(SandboxTools tools = {});

  SandboxProbe(SandboxProbe&& other) noexcept;
  SandboxProbe& operator=(SandboxProbe&& other) noexcept;
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;
  ~SandboxProbe();

  // Waits up to `limit` for the trial to end (bubblewrap that hangs counts as failed). Once.
  Result<Done, SandboxFailure> wait(std::chrono::milliseconds limit);

  const SandboxTools& tools() const { return tools_; }

 private:
  SandboxProbe() = default;
  void kill_and_reap();

  SandboxTools tools_;
  pid_t child_ = -1;
  unique_fd stderr_;
  // Set when the outcome is known without waiting: a tool missing, a spawn that failed.
  bool failed_early_ = false;
  SandboxFailure early_failure_;
};

}  // namespace zuno::shell
