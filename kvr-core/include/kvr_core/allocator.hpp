// The allocator policy of the system's programs. It is process-wide, so a program sets it
// in its `main`, before any thread starts (changing it while other threads allocate is
// unsafe); the library never sets it on its own.
#pragma once

namespace kvr_core {

// Keeps request-sized buffers (under 1 MiB: a draft, its rendered soul.md, a lock) in the
// heap between requests, and up to 8 MiB of free heap, so that the next request reuses
// them instead of mapping fresh pages and faulting them in one by one, which costs more
// than the work on them. Larger buffers are still mapped and returned at once.
void keep_request_buffers_in_the_heap();

// Holds back a little address space (8 MiB, in two parts) for running out of memory.
// Destructors that allocate (a JSON value frees its members through a list it
// allocates) would end the process if that failed; a failed allocation gets a part
// instead and is tried again: while an exception unwinds, its own part first, otherwise
// the other part, after which such a failure throws std::bad_alloc as before while the
// unwinding's part is still kept. False when the reserve cannot be had.
bool keep_a_memory_reserve();
// Takes the reserve back after it was given out (at the next command); nothing when it
// is in place, or when the program keeps none.
void refill_memory_reserve() noexcept;

}  // namespace kvr_core
