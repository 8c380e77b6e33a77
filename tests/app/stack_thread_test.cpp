#include "app/stack_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <limits>
#include <thread>

namespace zuno {
namespace {

TEST(StackThreadTest, RunsTheJobOnANamedThreadWithTheStackAsked) {
  std::size_t stack = 0;
  char name[16] = {};
  std::thread::id job_thread;
  auto result = run_on_thread_with_stack(8388608, "create-gen-ctx", [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
    job_thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(result.ok());
  // The job finished before the call returned: its results are visible here.
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_GE(stack, 8388608u);
  EXPECT_STREQ(name, "create-gen-ctx");
}

TEST(StackThreadTest, AStackThatCannotBeHadIsAnErrorAndTheJobDoesNotRun) {
  bool ran = false;
  auto result = run_on_thread_with_stack(std::numeric_limits<std::size_t>::max() / 2, "too-big",
                                         [&] { ran = true; });
  ASSERT_FALSE(result.ok());
  // The code pthread gives for a stack it cannot have: refused as a size, or no memory for it.
  EXPECT_THAT(result.error(), ::testing::AnyOf(EINVAL, EAGAIN, ENOMEM));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zuno
