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
constexpr std::size_t PART_BYTES = std::size_t{4} << 20;

// Two parts. An unwinding takes `unwinding` first: its destructors must not fail. Any
// other failed allocation takes `ordinary` and is tried again, since it may be a
// destructor too (a value freed on the way back from a refusal); once that part is out,
// such a failure is std::bad_alloc, with the other part still kept for the unwinding.
struct Part {
  std::atomic<void*> mapping{nullptr};
  bool give_back() noexcept {
    void* p = mapping.exchange(nullptr);
    if (p == nullptr) return false;
    ::munmap(p, PART_BYTES);
    return true;
  }
  bool refill() noexcept {
    if (mapping.load() != nullptr) return true;
    void* p =
        ::mmap(nullptr, PART_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    void* none = nullptr;
    if (!mapping.compare_exchange_strong(none, p)) ::munmap(p, PART_BYTES);
    return true;
  }
};

std::atomic<bool> g_keeping{false};
Part g_unwinding, g_ordinary;

// operator new calls this when an allocation fails, and tries again when it returns.
void on_allocation_failure() {
  if (std::uncaught_exceptions() > 0 && g_unwinding.give_back()) return;
  if (g_ordinary.give_back()) return;
  if (std::uncaught_exceptions() > 0 && g_unwinding.give_back()) return;
  throw std::bad_alloc();
}

}  // namespace

bool keep_a_memory_reserve() {
  if (!g_unwinding.refill() || !g_ordinary.refill()) {
    g_unwinding.give_back();
    g_ordinary.give_back();
    return false;
  }
  g_keeping.store(true);
  std::set_new_handler(&on_allocation_failure);
  return true;
}

void refill_memory_reserve() noexcept {
  if (!g_keeping.load(std::memory_order_relaxed)) return;
  // The unwinding's part first: it is the one whose lack ends the process.
  if (g_unwinding.refill()) (void)g_ordinary.refill();
}

}  // namespace kvr_core
