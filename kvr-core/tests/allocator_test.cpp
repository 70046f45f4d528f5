#include "kvr_core/allocator.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "kvr_core/json.hpp"
#include "testutil.hpp"

namespace {

namespace json = kvr_core::json;

// The process's mapped size now, in bytes.
std::size_t address_space_in_use() {
  std::size_t pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How a child running body ended: its exit status, or minus the signal that ended it.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 91;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Runs out of memory while a JSON value with many members is alive, so that the
// unwinding destroys it (which allocates) with no memory left. True when the
// std::bad_alloc reached its handler.
bool run_out_with_a_value_alive(std::vector<std::unique_ptr<char[]>>& hog) {
  try {
    json::Value members = json::Value::array();
    for (int k = 0; k < 20000; ++k) members.push_back(json::Value::object({{"k", k}}));
    for (;;) hog.emplace_back(new char[64 << 10]);
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// With the reserve, the allocations an unwinding makes get it instead of ending the
// process; taken back afterwards, it serves the next time memory runs out as well.
TEST(MemoryReserve, UnwindingWithNoMemoryLeftReachesTheHandler) {
  if (kvr_test::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limits";
  const int ended = in_child([] {
    if (!kvr_core::keep_a_memory_reserve()) return 2;
    std::vector<std::unique_ptr<char[]>> hog;
    hog.reserve(1 << 16);
    const std::size_t limit = address_space_in_use() + (std::size_t{16} << 20);
    const struct rlimit rl { limit, limit };
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return 3;
    for (int round = 0; round < 2; ++round) {
      if (!run_out_with_a_value_alive(hog)) return 4;
      hog.clear();
      kvr_core::refill_memory_reserve();
    }
    return 0;
  });
  EXPECT_EQ(ended, 0) << "a negative status is the signal that ended the child";
}

}  // namespace
