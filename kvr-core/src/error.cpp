/*
 * Builds KvrError values of three kinds, each with display text: Message and Json hold the given
 * text, and Io holds an OS code whose text comes from strerror_r. is_not_found reads kind and code
 * together.
 */
#include "kvr_core/error.hpp"

#include <cerrno>
#include <cstring>

namespace kvr_core {

std::string os_error_text(int os_code) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static string), not an int.
  const char* text = strerror_r(os_code, buffer, sizeof buffer);
  // For os_code 2 the text ends in " (os error 2)".
  return std::string(text) + " (os error " + std::to_string(os_code) + ")";
}

std::string refusal(std::string_view reason) {
  std::string text(REFUSED_PREFIX);
  text += reason;
  return text;
}

KvrError KvrError::message(std::string text) {
  KvrError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

KvrError KvrError::io(int os_code) {
  KvrError e;
  e.kind_ = Kind::Io;
  e.os_code_ = os_code;
  e.text_ = os_error_text(os_code);
  return e;
}

KvrError KvrError::io_custom(std::string text) {
  KvrError e;
  e.kind_ = Kind::Io;
  e.text_ = std::move(text);
  return e;
}

KvrError KvrError::json(std::string description) {
  KvrError e;
  e.kind_ = Kind::Json;
  e.text_ = std::move(description);
  return e;
}

KvrError KvrError::json(std::string description, std::size_t line, std::size_t column) {
  KvrError e;
  e.kind_ = Kind::Json;
  e.text_ = std::move(description) + " at line " + std::to_string(line) + " column " +
            std::to_string(column);
  return e;
}

// Only an Io error can be not-found; Message and Json errors never are.
bool KvrError::is_not_found() const { return kind_ == Kind::Io && os_code_ == ENOENT; }

}  // namespace kvr_core
