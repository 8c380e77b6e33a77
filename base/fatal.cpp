/*
 * Ends the process with a message on standard error, also handed to an optional hook, and routes
 * std::terminate the same way. end_fatally_on_terminate stores the prefix before installing the
 * handler that reads it.
 */
#include "base/fatal.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace zuno {
namespace {

std::atomic<FatalHook> fatal_hook{nullptr};
// Set once at start-up, before any thread that could throw exists.
std::string_view terminate_prefix;

[[noreturn]] void on_terminate() {
  std::exception_ptr error = std::current_exception();
  std::string message(terminate_prefix);
  message +=
      error ? describe_exception(error) : std::string("terminate called without an exception");
  fatal(message);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string describe_exception(std::exception_ptr error) {
  try {
    // Rethrowing is the way to reach the exception behind the pointer, which must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void end_fatally_on_terminate(std::string_view prefix) {
  // Only the view is kept, so the text behind it must live as long as the process.
  terminate_prefix = prefix;
  std::set_terminate(on_terminate);
}

void set_fatal_hook(FatalHook hook) {
  // Pairs with the acquire load in fatal: a thread that sees the hook also sees what was written
  // before it was set.
  fatal_hook.store(hook, std::memory_order_release);
}

void fatal(std::string_view message) {
  write_all(STDERR_FILENO, message.data(), message.size());
  write_all(STDERR_FILENO, "\n", 1);
  if (FatalHook hook = fatal_hook.load(std::memory_order_acquire)) hook(message);
  ::_exit(70);
}

}  // namespace zuno
