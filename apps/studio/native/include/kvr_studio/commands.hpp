// The command bridge's native end: the one handler for the page's seven commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "kvr_core/json.hpp"
#include "kvr_studio/host.hpp"

namespace kvr_studio_lib {

// A command either answers with its result record (written compact, keys in the
// record's order) or is rejected with a plain message text.
struct CommandAnswer {
  std::string record_json;
};
struct CommandRejection {
  std::string text;
};
using CommandOutcome = std::variant<CommandAnswer, CommandRejection>;

// Runs the named command with its arguments (a JSON object keyed by argument name,
// as the page sent it). Unknown names are rejected with "Command {} not found".
// Running out of memory is the command's refusal (refused_outcome, OUT_OF_MEMORY) after
// the command has taken back what it made; std::bad_alloc leaves only when even that
// small answer cannot be built.
CommandOutcome handle_command(std::string_view name, const kvr_core::json::Value& args, Host& host);

// The command's refusal in the shape of its own record, for a command that could not run
// to its own answer (memory ran out, or its worker caught a failure): `message` (a
// "REFUSED: " sentence) as a refusal, a FAILED verdict for the verification commands, and
// for core_info and unknown names, which have no refusal record, the plain rejection.
// Builds only small values, so that it still answers when memory is short.
CommandOutcome refused_outcome(std::string_view name, std::string message);

// The largest request the shell and the test harness read: the draft bound (512 KiB as
// compact JSON) and 4 KiB for the request around it. The page writes a draft that
// authoring can accept as exactly that compact JSON, so no such draft is refused here;
// anything larger is refused before it is parsed. Authoring renders even a draft over
// its bound, and its answer echoes the text several times over: at four times the bound
// passing that answer to the page held the window's main thread for up to a second.
inline constexpr std::size_t MAX_REQUEST_BYTES = (std::size_t{512} << 10) + 4096;

// The rejection of a request larger than MAX_REQUEST_BYTES.
inline std::string oversized_request_text() {
  return "IPC request refused: the request is larger than " + std::to_string(MAX_REQUEST_BYTES) +
         " bytes";
}

// True for the commands that open a native dialog. The shell runs every command on a
// worker; these on a pool of their own, where they may wait on the user.
bool runs_on_worker(std::string_view name);

}  // namespace kvr_studio_lib
