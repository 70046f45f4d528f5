// What the JSON layer's files share and nothing outside sees: the error under
// construction and the describing of values in reason texts. The reader (reader.cpp)
// decodes records straight from text and decoding from values (record.cpp) checks an
// already-read value; both word their reasons with these helpers, defined in record.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_core/error.hpp"
#include "kvr_core/json.hpp"

namespace kvr_core::json::detail {

// An error under construction: positioned ones are final, unpositioned ones (record
// reasons such as "missing field `x`") get the reader's position where they surface.
struct Failure {
  std::string text;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

// ---- Describing values in reasons ----------------------------------------------------

// A string quoted and escaped as "invalid type: string ..." reasons show it.
std::string debug_quoted(std::string_view s);
// The spec's field names for "unknown field" reasons ("`a` or `b`", "one of `a`, ...").
std::string one_of(const RecordSpec& spec);
// What a field expects, in reason wording ("a string", "u32", "struct Name").
std::string expected_text(const FieldSpec& field);
// Unpositioned reasons; the reader positions them where they surface.
Failure reason(std::string text);
Failure invalid_type(const std::string& unexpected, const std::string& expected);
Failure invalid_value(const std::string& unexpected, const std::string& expected);
Failure invalid_length(std::size_t n, const std::string& expected);
// "struct Name with N elements", the expectation of a record in array form.
std::string struct_with(const RecordSpec& spec);
// Nullopt when the number fits the unsigned field type, else its reason.
std::optional<Failure> check_unsigned(const Value& number, FieldType type);

// The caller's error: positioned failures keep their line and column.
KvrError to_error(const Failure& f);

}  // namespace kvr_core::json::detail
