#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace zuno {

// Runs `job` on a new thread with a stack of `stack_size` bytes and the thread name `name`
// (at most 15 characters), and blocks until it has finished. The error is the errno-style code
// from creating the thread; the job itself cannot fail this way.
Result<Done, int> run_on_thread_with_stack(std::size_t stack_size, const char* name,
                                           std::function<void()> job);

}  // namespace zuno
