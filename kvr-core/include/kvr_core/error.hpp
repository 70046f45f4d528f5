// KvrError: the core library's error value. Exactly one of three kinds:
//   Message — a complete message (refusals travel whole in it),
//   Io      — an operating-system I/O error ("<system text> (os error N)"),
//   Json    — a JSON reader/writer error ("<description> at line L column C").
// Its text() is the message itself or the wrapped error's own text, never prefixed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvr_core {

class KvrError {
 public:
  enum class Kind { Message, Io, Json };

  KvrError() = default;

  static KvrError message(std::string text);
  // An I/O error carrying an operating-system error number (errno).
  static KvrError io(int os_code);
  // An I/O error without an error number, e.g. "stream did not contain valid UTF-8".
  static KvrError io_custom(std::string text);
  // A JSON error; position is 1-based line and byte column when tied to a place in text.
  static KvrError json(std::string description);
  static KvrError json(std::string description, std::size_t line, std::size_t column);

  Kind kind() const { return kind_; }
  // The display form.
  const std::string& text() const { return text_; }
  // errno of an Io error that carries one.
  std::optional<int> os_code() const { return os_code_; }
  bool is_not_found() const;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::optional<int> os_code_;
};

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int os_code);

// Every refusal a person reads opens with this prefix; make refusal texts with refusal().
inline constexpr std::string_view REFUSED_PREFIX = "REFUSED: ";

// REFUSED_PREFIX followed by the reason.
std::string refusal(std::string_view reason);

}  // namespace kvr_core
