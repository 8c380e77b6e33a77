/*
 * Writes a last message to standard error, passes it to the registered hook if there is one, and
 * ends the process with status 70.
 */
#include "app/fatal.h"

#include <unistd.h>

#include <atomic>

namespace zuno {
namespace {

std::atomic<FatalHook> fatal_hook{nullptr};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written <= 0) return;
    // write may take only part of the data, so the rest is tried again.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void set_fatal_hook(FatalHook hook) { fatal_hook.store(hook, std::memory_order_release); }

void fatal(std::string_view message) {
  write_all(STDERR_FILENO, message.data(), message.size());
  write_all(STDERR_FILENO, "\n", 1);
  if (FatalHook hook = fatal_hook.load(std::memory_order_acquire)) hook(message);
  ::_exit(70);
}

}  // namespace zuno
