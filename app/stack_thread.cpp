/*
 * Runs a job on a thread with a chosen stack size and waits for it, passing name and job through a
 * struct on the caller's stack.
 */
#include "app/stack_thread.h"

#include <pthread.h>

namespace zuno {
namespace {

struct ThreadJob {
  const char* name;
  std::function<void()> job;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Done from inside the new thread, so the name is in place before the job starts.
  pthread_setname_np(pthread_self(), job->name);
  job->job();
  return nullptr;
}

}  // namespace

Result<Done, int> run_on_thread_with_stack(std::size_t stack_size, const char* name,
                                           std::function<void()> job) {
  using R = Result<Done, int>;
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return R::failure(error);
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  ThreadJob work{name, std::move(job)};
  pthread_t thread;
  // Skipped when the stack size was refused; the attributes are destroyed either way and the first
  // error is returned.
  if (error == 0) error = pthread_create(&thread, &attributes, &run_job, &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) return R::failure(error);
  // The job lives on this stack frame, so the wait is not optional.
  pthread_join(thread, nullptr);
  return Done{};
}

}  // namespace zuno
