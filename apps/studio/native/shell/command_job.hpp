// The work of one page request on a worker: its arguments read, the command run and its
// reply text made. A request always gets its one reply: a failure that reaches the job
// (memory ran out, or anything else thrown) is the command's refusal in its own shape.
#pragma once

#include <string>
#include <string_view>

#include "ipc_envelope.hpp"
#include "kvr_studio/commands.hpp"

namespace kvr_studio::shell {

// The reply when memory ran out even for the refusal: sent as it stands, with nothing
// left to allocate.
inline constexpr std::string_view OUT_OF_MEMORY_REPLY =
    R"({"rejected":"REFUSED: not enough memory to finish the command"})";

using CommandRunner = kvr_studio_lib::CommandOutcome (*)(std::string_view name,
                                                         const kvr_core::json::Value& args,
                                                         kvr_studio_lib::Host& host);

// Any thread. The message's copy is let go once it is read, so that the command has that
// memory. Empty only when not even the refusal could be made: send OUT_OF_MEMORY_REPLY.
std::string answer_request(IpcMessage message, std::string_view token, kvr_studio_lib::Host& host,
                           CommandRunner run = kvr_studio_lib::handle_command) noexcept;

}  // namespace kvr_studio::shell
