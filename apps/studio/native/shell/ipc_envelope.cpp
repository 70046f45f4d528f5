/*
 * Makes the per-run token and the user script that carries it, checks page messages in two steps,
 * and formats the replies the script reads. take_ipc_message runs on the main thread: it measures
 * each property through an IpcMessageSource and copies only a message whose token, shape and size
 * pass. read_ipc_message then checks that copy again on a worker and turns it into a command with
 * JSON or binary arguments.
 */
#include "ipc_envelope.hpp"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace kvr_studio::shell {
namespace {

constexpr std::string_view MALFORMED = "IPC request refused: malformed message";

}  // namespace

// Only the handler name and token vary per run. The page reaches the result as the frozen
// window.__KVR_IPC__.invoke, which resolves with a reply's answer or rejects with its rejected
// text.
std::string ipc_user_script(std::string_view handler_name, std::string_view token) {
  // Everything the script uses is taken at document start, before any page script runs,
  // and the message is built as a literal without a prototype: neither a replaced
  // built-in nor an accessor on Object.prototype ever sees the token.
  std::string script = R"JS((() => {
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = @TOKEN@;
  const { apply } = Reflect;
  const { freeze, defineProperty } = Object;
  const hasOwn = Object.prototype.hasOwnProperty;
  const { stringify, parse } = JSON;
  const toText = String;
  const fromCharCode = String.fromCharCode;
  const encode = window.btoa.bind(window);
  const Buffer = ArrayBuffer;
  const { isView } = ArrayBuffer;
  const Bytes = Uint8Array;
  const subarray = Uint8Array.prototype.subarray;
  const PromiseOf = Promise;
  const then = Promise.prototype.then;
  const text = (e) => toText(e && typeof e === 'object' && 'message' in e ? e.message : e);
  const base64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return encode(s);
  };
  const invoke = (cmd, args) => new PromiseOf((resolve, reject) => {
    let message;
    let size;
    try {
      const name = toText(cmd);
      if (args instanceof Buffer || isView(args)) {
        const view = args instanceof Buffer ? new Bytes(args) : new Bytes(args.buffer, args.byteOffset, args.byteLength);
        const bytes = base64(view);
        message = { __proto__: null, token, cmd: name, bytes };
        size = name.length + bytes.length;
      } else {
        const json = stringify(args === undefined ? {} : args);
        const argsText = json === undefined ? 'null' : toText(json);
        message = { __proto__: null, token, cmd: name, args: argsText };
        size = name.length + argsText.length;
      }
    } catch (e) {
      reject(text(e));
      return;
    }
    // The native side refuses such a request unread; refusing it here spares posting
    // it. A UTF-16 unit is never more than its UTF-8 bytes, so nothing it would accept
    // is refused.
    if (size > @MAX_BYTES@) {
      reject(@OVERSIZED@);
      return;
    }
    apply(then, post(message), [(reply) => {
      let parsed;
      try { parsed = parse(reply); } catch (e) { reject('malformed reply from the native side'); return; }
      if (parsed && apply(hasOwn, parsed, ['answer'])) resolve(parsed.answer);
      else reject(toText(parsed && parsed.rejected));
    }, (e) => reject(text(e))]);
  });
  defineProperty(window, '__KVR_IPC__', {
    __proto__: null, value: freeze({ invoke }), writable: false, enumerable: false, configurable: false,
  });
})();
)JS";
  // Each marker occurs once, so replacing its first occurrence fills it. The value goes in as a
  // JSON string literal, which is also a JavaScript string literal.
  auto substitute = [&script](std::string_view marker, std::string_view value) {
    std::string literal;
    kvr_core::json::append_string_literal(literal, value);
    script.replace(script.find(marker), marker.size(), literal);
  };
  substitute("@HANDLER@", handler_name);
  substitute("@TOKEN@", token);
  substitute("@OVERSIZED@", kvr_studio_lib::oversized_request_text());
  // The limit is a number, so it is written bare rather than quoted; 11 is the length of
  // "@MAX_BYTES@".
  script.replace(script.find("@MAX_BYTES@"), 11, std::to_string(kvr_studio_lib::MAX_REQUEST_BYTES));
  return script;
}

// Returns 32 lowercase hex characters from 16 random bytes, each byte giving two digits, so 0x3c
// becomes "3c".
std::string new_session_token() {
  std::uint8_t bytes[16] = {};
  std::size_t filled = 0;
  // getrandom may fill only part of the buffer, so the loop resumes where it stopped. EINTR is
  // retried, and any other failure or a zero result ends the loop.
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // If the loop ended early, every byte is replaced from GLib's generator, not just the missing
  // ones.
  if (filled < sizeof bytes) {
    // Without the kernel's generator, GLib's is still unknown to other frames.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(g_random_int_range(0, 256));
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t b : bytes) {
    token += HEX[b >> 4];
    token += HEX[b & 15];
  }
  return token;
}

// The token's length is compared first, so a long foreign text is never copied. Sizes here are
// UTF-16 units; read_ipc_message later counts UTF-8 bytes, which are never fewer, so the limit is
// applied again to the copy.
std::variant<IpcMessage, IpcRefusal> take_ipc_message(IpcMessageSource& source,
                                                      std::string_view token) {
  // The token first, and only a text of its length is copied to be compared.
  if (source.string_units("token") != token.size() || source.text("token") != token) {
    return IpcRefusal{std::string(NOT_FROM_PAGE)};
  }
  const std::optional<std::size_t> cmd = source.string_units("cmd");
  const std::optional<std::size_t> args = source.string_units("args");
  const std::optional<std::size_t> bytes = source.string_units("bytes");
  // cmd must be a string, and exactly one of args and bytes must be a string; a property of
  // another type counts as absent.
  if (!cmd || args.has_value() == bytes.has_value()) return IpcRefusal{std::string(MALFORMED)};
  if (*cmd + args.value_or(0) + bytes.value_or(0) > kvr_studio_lib::MAX_REQUEST_BYTES) {
    return IpcRefusal{kvr_studio_lib::oversized_request_text()};
  }
  IpcMessage message{std::string(token), source.text("cmd"), {}, {}};
  if (args) message.args_json = source.text("args");
  if (bytes) message.bytes_base64 = source.text("bytes");
  return message;
}

// Repeats the checks on the copy and measures in bytes: an args text of "é" is one unit in
// take_ipc_message but two bytes here.
std::variant<IpcRequest, IpcRefusal> read_ipc_message(const IpcMessage& message,
                                                      std::string_view token) {
  if (!message.token || *message.token != token) return IpcRefusal{std::string(NOT_FROM_PAGE)};
  if (!message.cmd || message.args_json.has_value() == message.bytes_base64.has_value()) {
    return IpcRefusal{std::string(MALFORMED)};
  }
  // Measured before anything is parsed: an oversized request is refused unread.
  const auto length = [](const std::optional<std::string>& text) {
    return text ? text->size() : 0;
  };
  const std::size_t size =
      length(message.cmd) + length(message.args_json) + length(message.bytes_base64);
  if (size > kvr_studio_lib::MAX_REQUEST_BYTES)
    return IpcRefusal{kvr_studio_lib::oversized_request_text()};
  // Binary arguments arrive as base64 and are decoded into a byte vector, which is wrapped as a
  // binary JSON value.
  if (message.bytes_base64) {
    gsize length = 0;
    guchar* data = g_base64_decode(message.bytes_base64->c_str(), &length);
    std::vector<std::uint8_t> bytes(data, data + length);
    g_free(data);
    return IpcRequest{*message.cmd, kvr_core::json::Value::binary(std::move(bytes))};
  }
  auto args = kvr_core::json::parse(*message.args_json);
  // A parse failure becomes a refusal carrying the parser's error text.
  if (!args) return IpcRefusal{args.error().text()};
  return IpcRequest{*message.cmd, std::move(args).value()};
}

std::string reply_text(const kvr_studio_lib::CommandOutcome& outcome) {
  if (const auto* answer = std::get_if<kvr_studio_lib::CommandAnswer>(&outcome)) {
    // record_json is placed unquoted, so it must already be JSON; the page resolves with its
    // parsed value.
    return "{\"answer\":" + answer->record_json + "}";
  }
  return reply_text(IpcRefusal{std::get<kvr_studio_lib::CommandRejection>(outcome).text});
}

// For the malformed refusal, this writes {"rejected":"IPC request refused: malformed message"}.
std::string reply_text(const IpcRefusal& refusal) {
  std::string text = "{\"rejected\":";
  kvr_core::json::append_string_literal(text, refusal.text);
  text += '}';
  return text;
}

}  // namespace kvr_studio::shell
