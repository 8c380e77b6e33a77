#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace zuno::shell {

// Whether the caller runs on the process's main thread, where the GTK loop runs.
bool is_main_thread();

// Runs `work` on the main thread: at once when called there, otherwise from an idle source of
// the default main context. WebKit objects may be touched there only (a reply sent from a worker
// thread crashed the web process), so `work` is also destroyed there, with whatever it holds.
void run_on_main_thread(std::function<void()> work);

// For measurements (the upload benchmark sets ZUNO_MAIN_LOOP_STALLS to a file): appends to
// `path` a line "<unix time ms> <gap ms> <on CPU ms> <waiting for a CPU ms>" for every turn of
// the main loop that came more than 20 ms after the previous one, a time the window could not
// answer its user; the last two say how much of the gap the thread worked and how much it was
// ready but not run.
void record_main_loop_stalls(const char* path);

// For measurements (the upload benchmark sets ZUNO_CALL_BYTES_TRACE to a file): appends
// "<unix time ms> <event> <id> <offset>" for the steps of a call's bytes (the message's claim,
// a piece received, a piece written), so that the time up to an upload's first byte can be told
// apart. Does nothing when the variable is not set.
void trace_call_bytes(const char* event, std::string_view id, std::size_t offset);

}  // namespace zuno::shell
