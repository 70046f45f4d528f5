// Work spread over the process's one pool of worker threads.
//
// parallel_for(count, job) runs job(0) … job(count - 1), on the pool's workers and the
// calling thread, and returns once every job that started has finished. No exception
// leaves it: a job that throws (memory exhaustion included) stops the jobs not yet
// started, and the call answers the failure, which the caller turns into its command's
// refusal. The pool is started on first use, holds at most MAX_WORKERS threads, and
// serves one call at a time: a call made while it is busy (from another thread, or from
// inside a job) runs its jobs on its own thread, so calls never wait for each other.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "kvr_core/result.hpp"

namespace kvr_core::parallel {

// Threads of the pool, the calling thread included.
inline constexpr unsigned MAX_WORKERS = 8;

// The text of the failure answered when a job ran out of memory.
inline constexpr std::string_view OUT_OF_MEMORY = "not enough memory to finish the work";
// Whether a failure of parallel_for or guarded is memory exhaustion.
bool is_out_of_memory(const KvrError& error);

namespace detail {
// The job as a plain function and its context: handing it over allocates nothing, so
// that starting the work cannot itself throw when memory is short.
using JobCall = void (*)(void* job, std::size_t index);
Result<void> run_jobs(std::size_t count, JobCall call, void* job);
}  // namespace detail

template <class Job>
Result<void> parallel_for(std::size_t count, Job&& job) {
  using Fn = std::remove_reference_t<Job>;
  return detail::run_jobs(
      count, [](void* fn, std::size_t index) { (*static_cast<Fn*>(fn))(index); },
      const_cast<void*>(static_cast<const void*>(&job)));
}

// Runs fn on this thread, answering an exception it throws as a failure (the same texts
// as parallel_for): for the work of a command outside any job.
template <class Fn>
Result<void> guarded(Fn&& fn) {
  return parallel_for(1, [&fn](std::size_t) { fn(); });
}

}  // namespace kvr_core::parallel
