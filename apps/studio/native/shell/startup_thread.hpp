// Runs one job on a short-lived thread with a stack of a chosen size and waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "kvr_core/result.hpp"

namespace kvr_studio::shell {

inline constexpr std::size_t STARTUP_STACK_BYTES = 8388608;  // 8 MiB

// Starts `job` on a new thread named `name` (at most 15 bytes are kept) with
// `stack_bytes` of stack, and joins it. Fails only when the thread cannot be created
// (the error carries the operating system's text).
kvr_core::Result<void> run_on_thread(const std::string& name, std::size_t stack_bytes,
                                     const std::function<void()>& job);

}  // namespace kvr_studio::shell
