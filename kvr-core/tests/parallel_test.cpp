#include "kvr_core/parallel.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace parallel = kvr_core::parallel;

TEST(ParallelFor, EveryJobRunsOnceAndTheCallReturnsAfterAll) {
  for (const std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> runs(count);
    ASSERT_TRUE(parallel::parallel_for(count, [&](std::size_t k) { runs[k].fetch_add(1); }));
    for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
}

// No exception leaves the call, from a worker or from this thread: the first failure is
// its answer, and the pool serves the next call.
TEST(ParallelFor, AThrowingJobIsTheCallsFailure) {
  struct Case {
    const char* name;
    void (*thrower)();
    bool out_of_memory;
    const char* text;
  } cases[] = {
      {"memory", [] { throw std::bad_alloc(); }, true, parallel::OUT_OF_MEMORY.data()},
      {"other", [] { throw std::runtime_error("job broke"); }, false, "job broke"},
      {"not an exception", [] { throw 7; }, false, "unexpected failure in a worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = parallel::parallel_for(10000, [&](std::size_t k) {
      if (k == 3) c.thrower();
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(parallel::is_out_of_memory(out.error()), c.out_of_memory);
    EXPECT_EQ(out.error().text(), c.text);
    auto guarded = parallel::guarded(c.thrower);
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().text(), c.text);
  }
  std::atomic<int> after{0};
  ASSERT_TRUE(parallel::parallel_for(100, [&](std::size_t) { after.fetch_add(1); }));
  EXPECT_EQ(after.load(), 100);
}

// A call made while the pool is busy, from inside a job or from other threads at once,
// runs on its own thread and never waits for another call.
TEST(ParallelFor, NestedAndConcurrentCallsFinish) {
  std::atomic<int> inner{0};
  ASSERT_TRUE(parallel::parallel_for(8, [&](std::size_t) {
    ASSERT_TRUE(parallel::parallel_for(50, [&](std::size_t) { inner.fetch_add(1); }));
  }));
  EXPECT_EQ(inner.load(), 400);

  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        EXPECT_TRUE(parallel::parallel_for(64, [&](std::size_t) { total.fetch_add(1); }));
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 6 * 50 * 64);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVR_UNDER_TSAN 1
#endif
#endif

// A forked child has none of its parent's workers; it gets a pool of its own.
TEST(ParallelFor, AForkedChildStartsItsOwnPool) {
#ifdef KVR_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#endif
  ASSERT_TRUE(parallel::parallel_for(16, [](std::size_t) {}));  // the parent's pool runs
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> runs{0};
    const bool ok =
        parallel::parallel_for(1000, [&](std::size_t) { runs.fetch_add(1); }).has_value();
    ::_exit(ok && runs.load() == 1000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
