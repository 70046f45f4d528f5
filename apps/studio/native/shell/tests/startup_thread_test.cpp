/*
 * Tests run_on_thread: the job must run on a separate thread that carries the given name and at
 * least the requested stack. A thread that cannot be created must be an error holding the system's
 * text, with the job never run.
 */
#include "startup_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>

namespace kvr_studio::shell {
namespace {

TEST(RunOnThread, RunsTheJobOnANamedThreadWithTheStack) {
  std::size_t stack = 0;
  // Linux thread names hold at most 15 bytes plus the terminator, so 16 bytes fits any name read
  // back.
  char name[16] = {};
  bool other_thread = false;
  pthread_t caller = pthread_self();
  auto ran = run_on_thread("app-context", STARTUP_STACK_BYTES, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, STARTUP_STACK_BYTES);
  EXPECT_STREQ(name, "app-context");
  // Pins the startup stack at 8 MiB.
  EXPECT_EQ(STARTUP_STACK_BYTES, 8388608u);
}

TEST(RunOnThread, AThreadThatCannotBeCreatedIsAnErrorWithTheSystemText) {
  bool ran = false;
  // No machine maps a stack of 64 TiB.
  auto result = run_on_thread("too-big", std::size_t{1} << 46, [&] { ran = true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(ran);
  // The error text must carry the system's code in the form "(os error N)".
  EXPECT_NE(result.error().text().find("(os error "), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace kvr_studio::shell
