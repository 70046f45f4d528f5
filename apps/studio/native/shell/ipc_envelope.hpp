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

#include <cstddef>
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

// A message as the handler receives it, read one property at a time so that nothing is
// copied before it is checked.
class IpcMessageSource {
 public:
  virtual ~IpcMessageSource() = default;
  // The length in UTF-16 code units of a property that is a string; nothing otherwise.
  virtual std::optional<std::size_t> string_units(const char* name) = 0;
  // The UTF-8 text of a property that string_units found to be a string.
  virtual std::string text(const char* name) = 0;
};

// A message as copied out of its source: each property present only when it was a string.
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

// Main thread: checks the token, the message's shape and its size on the source's own
// values, and only then copies the command name and its arguments (still unparsed). A
// UTF-8 text is never shorter than its UTF-16 units, so the size test refuses nothing
// that read_ipc_message would accept.
std::variant<IpcMessage, IpcRefusal> take_ipc_message(IpcMessageSource& source,
                                                      std::string_view token);

// Any thread: checks the token, the shape and the size in bytes, then reads the
// command's arguments (JSON text, or base64 for a byte payload).
std::variant<IpcRequest, IpcRefusal> read_ipc_message(const IpcMessage& message,
                                                      std::string_view token);

// The reply text for a command's outcome, or for a refusal of the bridge itself.
std::string reply_text(const kvr_studio_lib::CommandOutcome& outcome);
std::string reply_text(const IpcRefusal& refusal);

}  // namespace kvr_studio::shell
