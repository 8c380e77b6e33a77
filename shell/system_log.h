#pragma once

#include <string_view>

namespace zuno {

// Sends everything later written to standard output and standard error to the system log, one
// record per line (stdout at LOG_INFO, stderr at LOG_ERR). Call it first thing: the web view's
// child processes inherit descriptors 1 and 2 when they are started, so only streams redirected
// before then carry their output too. Also installs the fatal hook below.
void redirect_std_streams_to_syslog(const char* ident);

// Hands one record straight to the log socket: no lock, no allocation, so it can run from the
// fatal path, where the pipe's reader thread gets no further chance to run before the process
// ends.
void write_to_syslog_directly(int priority, std::string_view message);

}  // namespace zuno
