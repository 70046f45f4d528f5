#include "command_job.hpp"

#include <new>
#include <optional>
#include <utility>

#include "kvr_core/error.hpp"

namespace kvr_studio::shell {
namespace {

constexpr std::string_view NO_MEMORY = "not enough memory to finish the command";
constexpr std::string_view UNEXPECTED = "the command stopped on an unexpected internal failure";

std::string refused_reply(std::string_view name, std::string_view reason) noexcept {
  try {
    return reply_text(kvr_studio_lib::refused_outcome(name, kvr_core::refusal(reason)));
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string answer_request(IpcMessage message, std::string_view token, kvr_studio_lib::Host& host,
                           CommandRunner run) noexcept {
  std::optional<IpcRequest> request;
  // The refusal takes the shape of the command named, whichever copy of the name is left.
  const auto name = [&]() -> std::string_view {
    if (request) return request->cmd;
    return message.cmd ? std::string_view(*message.cmd) : std::string_view();
  };
  try {
    auto read = read_ipc_message(message, token);
    if (auto* refusal = std::get_if<IpcRefusal>(&read)) return reply_text(*refusal);
    request.emplace(std::move(std::get<IpcRequest>(read)));
    message = {};
    return reply_text(run(request->cmd, request->args, host));
  } catch (const std::bad_alloc&) {
    // What the command was given goes first, so that its refusal can be made.
    if (request) request->args = nullptr;
    message.args_json.reset();
    message.bytes_base64.reset();
    return refused_reply(name(), NO_MEMORY);
  } catch (...) {
    return refused_reply(name(), UNEXPECTED);
  }
}

}  // namespace kvr_studio::shell
