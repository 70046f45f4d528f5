// The page's side of the command bridge and the messages that cross it.
//
// The shell injects, at document start and into the app's top frame only, a script that
// defines window.__KVR_IPC__ = { invoke(cmd, args) -> Promise<record> }. invoke posts
//   { token, cmd, args: <JSON text> }        or, for a byte payload,
//   { token, cmd, bytes: <base64> }
// to the script message handler, and the handler answers with the text
//   {"answer":<record>}  or  {"rejected":"<text>"}
// which the script turns into a resolved record or a rejection with the plain text.
// The token is known only to that injected script, so a message posted from any other
// frame (another origin, a sandboxed frame) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kvr_core/json.hpp"
#include "kvr_studio/commands.hpp"

namespace kvr_studio::shell {

// The user script that provides the page's IPC object, bound to one session token.
std::string ipc_user_script(std::string_view handler_name, std::string_view token);

// A fresh random session token (hex text).
std::string new_session_token();

// A message as it arrived: each property present only when it was a string.
struct IpcMessage {
  std::optional<std::string> token;
  std::optional<std::string> cmd;
  std::optional<std::string> args_json;
  std::optional<std::string> bytes_base64;
};

struct IpcRequest {
  std::string cmd;
  kvr_core::json::Value args;  // a JSON value, or a binary value for a byte payload
};

struct IpcRefusal {
  std::string text;
};

// The refusal of a message that did not come from the app's own page.
inline constexpr std::string_view NOT_FROM_PAGE =
    "IPC request refused: it does not come from the app's own page";

// Checks the token and reads the command name and its arguments.
std::variant<IpcRequest, IpcRefusal> read_ipc_message(const IpcMessage& message,
                                                      std::string_view token);

// The reply text for a command's outcome, or for a refusal of the bridge itself.
std::string reply_text(const kvr_studio_lib::CommandOutcome& outcome);
std::string reply_text(const IpcRefusal& refusal);

}  // namespace kvr_studio::shell
