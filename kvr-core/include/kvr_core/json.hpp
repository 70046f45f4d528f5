// The JSON layer: values are nlohmann::ordered_json (insertion order kept); reading,
// writing and record decoding are our own so that every byte and every reason text is
// exactly the system's:
//   * numbers read without fraction/exponent become unsigned (or, when written with a
//     minus sign, signed) 64-bit integers when they fit, everything else a double; "-0" is
//     the signed integer 0 (equal to 0 and written "0");
//   * an object that repeats a key keeps the last value at the place of the first;
//   * 128 levels of nesting or more are refused ("recursion limit exceeded");
//   * reader errors read "<description> at line L column C" (column = bytes from the line
//     start up to the place of the error).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/result.hpp"

namespace kvr_core::json {

using Value = nlohmann::ordered_json;

// Reads one whole JSON text (white space allowed around the value).
Result<Value> parse(std::string_view text);

// Compact form: no white space anywhere, no trailing line feed.
std::string to_compact(const Value& value);
// Pretty form: two-space indentation, ": " after keys, "{}" / "[]" for empty
// containers, no trailing line feed (file writers add exactly one).
std::string to_pretty(const Value& value);
// Appends a JSON string literal (quotes included) with the system's escapes.
void append_string_literal(std::string& out, std::string_view text);
// The length of that literal, without writing it.
std::size_t string_literal_size(std::string_view text);
// The same literal handed to `sink` in pieces, in order, so that a long text that is
// only hashed is never held whole.
void stream_string_literal(std::string_view text,
                           const std::function<void(std::string_view)>& sink);
// Appends a float in the system's form (1.0, 0.00001, 1e+16, 1.5e-7).
void append_float(std::string& out, double value);

// Builds an object from entries without the per-key search of ordered_json::operator[]
// (which is linear); the caller guarantees that keys are distinct.
void push_entry(Value& object, std::string key, Value value);

// ---- Record decoding ------------------------------------------------------------------
// A record is described by a RecordSpec; decoding produces a JSON object holding, in the
// RecordSpec's field order, each field that was present (absent optional fields are left
// out; an optional string given as null is left out too). The reason texts are these:
//   "missing field `x`", "unknown field `x`, expected one of `a`, `b`",
//   "invalid type: string \"x\", expected a string", "invalid value: integer `-1`, expected u32",
//   "invalid length 3, expected struct LedgerEvent with 7 elements", "duplicate field `x`".

enum class FieldType {
  String,          // JSON string
  OptionalString,  // JSON string or null
  U64,             // unsigned integer that fits 64 bits, written without a sign ("-0" refused)
  U32,             // unsigned integer that fits 32 bits, written without a sign ("-0" refused)
  Bool,            // true / false
  Any,             // any JSON value (nesting limit applies when read from text)
  StringMap,       // object whose values are all strings (kept in input order)
  StringArray,     // array of strings
  Record,          // nested record (FieldSpec::record)
  RecordArray,     // array of nested records (FieldSpec::record)
};

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  FieldType type;
  const RecordSpec* record = nullptr;  // for Record / RecordArray
  // Optional fields may be missing (OptionalString is always optional).
  bool optional = false;
};

struct RecordSpec {
  std::string_view name;  // e.g. "LedgerEvent": "struct LedgerEvent" in reasons
  std::vector<FieldSpec> fields;
  bool deny_unknown_fields = false;  // unknown keys refused instead of skipped
  bool accept_array_form = true;     // the record may also be given as [v1, v2, ...]
};

// Decodes a record from a whole JSON text, with positions in every reason.
Result<Value> decode_record_text(std::string_view text, const RecordSpec& spec);
// Decodes a record from an already-read value; reasons carry no position.
Result<Value> decode_record_value(const Value& value, const RecordSpec& spec);
// Describes a value as reasons do: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Value& value);

}  // namespace kvr_core::json
