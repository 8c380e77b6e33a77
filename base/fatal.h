#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zuno {

// Ends the process at once: the message goes to standard error (the system log in the app),
// then the process exits without unwinding, so no lock is ever observed half-written.
[[noreturn]] void fatal(std::string_view message);

// A hook run after the message is written and before the process ends. The window host uses it
// to hand the message to the system log directly, because the log pipe's reader thread won't
// get another chance to run. Must be async-signal-safe in spirit: no locks, no allocation.
using FatalHook = void (*)(std::string_view message);
void set_fatal_hook(FatalHook hook);

// The message of an exception: what() for a standard exception.
std::string describe_exception(std::exception_ptr error);

// Makes std::terminate end through `fatal` with the message of the exception that caused it,
// wherever it was thrown: a thread's top, a noexcept function, a C library's callback.
void end_fatally_on_terminate(std::string_view prefix);

}  // namespace zuno
