#include "kvr_core/allocator.hpp"

#include <malloc.h>

namespace kvr_core {

// A seal at the draft bound passes a few megabytes of such buffers through the heap;
// returning them after each request made the next one fault them all in again.
void keep_request_buffers_in_the_heap() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace kvr_core
