// Program start-up: prepares what every process of the system builds once (compiled
// patterns, the digest, Unicode data) so that the first request does not pay for it. It
// changes no process-wide setting (the allocator policy is each program's own, see
// allocator.hpp), so it may run on any thread.
// Programs call it once while they start, off the path of any request; calling it
// again, or from several threads, is harmless.
#pragma once

namespace kvr_core {

// False when it failed on the way (memory running out) (nothing escapes, so it may run on a thread
// of its own); what it did not prepare is then prepared at first use.
bool warm_up() noexcept;

}  // namespace kvr_core
