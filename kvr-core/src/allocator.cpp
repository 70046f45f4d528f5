#include "kvr_core/allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>

namespace kvr_core {

// A seal at the draft bound passes a few megabytes of such buffers through the heap;
// returning them after each request made the next one fault them all in again.
void keep_request_buffers_in_the_heap() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

namespace {

// Address space only (never touched): a limit on it is what makes allocations fail. The
// heap falls back to mappings of at least 1 MiB when it cannot grow in place.
constexpr std::size_t RESERVE_BYTES = std::size_t{4} << 20;

std::atomic<bool> g_keeping{false};
std::atomic<void*> g_reserve{nullptr};

void* map_reserve() noexcept {
  void* p =
      ::mmap(nullptr, RESERVE_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// operator new calls this when an allocation fails, and tries again when it returns.
void on_allocation_failure() {
  if (std::uncaught_exceptions() > 0) {
    if (void* reserve = g_reserve.exchange(nullptr)) {
      ::munmap(reserve, RESERVE_BYTES);
      return;
    }
  }
  throw std::bad_alloc();
}

}  // namespace

bool keep_a_memory_reserve() {
  void* reserve = map_reserve();
  if (reserve == nullptr) return false;
  g_reserve.store(reserve);
  g_keeping.store(true);
  std::set_new_handler(&on_allocation_failure);
  return true;
}

void refill_memory_reserve() noexcept {
  if (!g_keeping.load(std::memory_order_relaxed) || g_reserve.load() != nullptr) return;
  void* reserve = map_reserve();
  if (reserve == nullptr) return;
  void* none = nullptr;
  if (!g_reserve.compare_exchange_strong(none, reserve)) ::munmap(reserve, RESERVE_BYTES);
}

}  // namespace kvr_core
