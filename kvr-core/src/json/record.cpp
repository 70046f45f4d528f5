// Record decoding from an already-read value (decode_record_value), and the reason texts
// that it shares with the reader's decoding of records from text (internal.hpp). Reasons
// follow the usual derive-style decoder wording; describe_unexpected() names a value the
// way every "invalid type" reason does.
#include <unicode/uchar.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "kvr_core/json.hpp"

namespace kvr_core::json::detail {

// ---- Describing values in reasons ----------------------------------------------------

namespace {

// Writes v in base 16 with lowercase digits and no prefix; a 32-bit value needs at most 8 digits,
// so the 16-byte buffer always fits.
void append_hex_lower(std::string& out, std::uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

// Decodes one UTF-8 scalar at s[i]; input is valid UTF-8 where this is used.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the sequence length: 0xF0 and up is 4 bytes, 0xE0 and up is 3, anything
  // else is 2.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte (0x1F, 0x0F, 0x07 for lengths 2, 3, 4); for
  // bytes C3 A9 this gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // i moves past the whole sequence even if the loop above stopped early at the end of s.
  i += len;
  return cp;
}

bool is_printable(char32_t c) {
  // The plain space is kept as-is, while every other space separator (such as U+00A0) falls under
  // U_SPACE_SEPARATOR below and is escaped.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Wraps append_float so a double can be concatenated straight into reason text.
std::string float_text(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

}  // namespace

// A string as debug-quoted text: quotes, \" \\ \n \r \t \0 escapes, other unprintable
// characters as \u{hex}.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    char32_t c = decode_utf8(s, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default: {
        // A grapheme-extending mark is escaped only in first position, where it would otherwise
        // join the opening quote; later marks are copied as they are.
        bool extend = first && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
        if (extend || !is_printable(c)) {
          out += "\\u{";
          append_hex_lower(out, static_cast<std::uint32_t>(c));
          out += "}";
        } else {
          // i already points past the decoded scalar, so its bytes are the len bytes just before
          // it; len comes from the code point's UTF-8 width (e.g. 0xE9 gives 2).
          std::size_t start = i;
          // re-encode by copying the original bytes
          std::size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
          out.append(s.substr(start - len, len));
        }
      }
    }
    first = false;
  }
  out += "\"";
  return out;
}

// Formats field names for the unknown-field reason: none gives "there are no fields", one gives
// `a`, two give `a` or `b`, three or more give "one of `a`, `b`, `c`".
std::string one_of(const RecordSpec& spec) {
  const auto& f = spec.fields;
  if (f.empty()) return "there are no fields";
  std::string out;
  if (f.size() == 1) return "`" + std::string(f[0].name) + "`";
  if (f.size() == 2) return "`" + std::string(f[0].name) + "` or `" + std::string(f[1].name) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += f[i].name;
    out += "`";
  }
  return out;
}

// Wording of the expected kind for a field's type; a Record field names its nested spec, as in
// "struct Inner".
std::string expected_text(const FieldSpec& field) {
  switch (field.type) {
    case FieldType::String:
    case FieldType::OptionalString: return "a string";
    case FieldType::U64: return "u64";
    case FieldType::U32: return "u32";
    case FieldType::Bool: return "a boolean";
    case FieldType::Any: return "any valid JSON value";
    case FieldType::StringMap: return "a map";
    case FieldType::StringArray:
    case FieldType::RecordArray: return "a sequence";
    case FieldType::Record: return "struct " + std::string(field.record->name);
  }
  // Only reached for a type value outside the enumerators above.
  return "a value";
}

Failure reason(std::string text) { return Failure{std::move(text)}; }
Failure invalid_type(const std::string& unexpected, const std::string& expected) {
  return reason("invalid type: " + unexpected + ", expected " + expected);
}
Failure invalid_value(const std::string& unexpected, const std::string& expected) {
  return reason("invalid value: " + unexpected + ", expected " + expected);
}
Failure invalid_length(std::size_t n, const std::string& expected) {
  return reason("invalid length " + std::to_string(n) + ", expected " + expected);
}
// Describes the array form's expected shape, e.g. "struct Point with 1 element" or "with 3
// elements".
std::string struct_with(const RecordSpec& spec) {
  return "struct " + std::string(spec.name) + " with " + std::to_string(spec.fields.size()) +
         (spec.fields.size() == 1 ? " element" : " elements");
}

// Checks a number against an unsigned field; nullopt when it is accepted.
std::optional<Failure> check_unsigned(const Value& number, FieldType type) {
  const std::string expected = type == FieldType::U32 ? "u32" : "u64";
  if (number.is_number_unsigned()) {
    auto v = number.get<std::uint64_t>();
    // For a U32 field, 4294967296 gives "invalid value: integer `4294967296`, expected u32".
    if (type == FieldType::U32 && v > 0xFFFFFFFFull)
      return invalid_value("integer `" + std::to_string(v) + "`", expected);
    return std::nullopt;
  }
  if (number.is_number_integer()) {
    auto v = number.get<std::int64_t>();
    if (v < 0) return invalid_value("integer `" + std::to_string(v) + "`", expected);
    // The signed 0 is a "-0" as read: an unsigned field is written in digits only.
    if (v == 0) return invalid_value("integer `-0`", expected);
    return std::nullopt;
  }
  // Any float reaches here, even 1.0, and is an invalid type rather than an invalid value.
  return invalid_type("floating point `" + float_text(number.get<double>()) + "`", expected);
}

// Keeps line and column only when the failure carries a position.
KvrError to_error(const Failure& f) {
  if (f.positioned) return KvrError::json(f.text, f.line, f.column);
  return KvrError::json(f.text);
}

}  // namespace kvr_core::json::detail

namespace kvr_core::json {

using namespace detail;  // Failure and the reason helpers

namespace {

// ---- Decoding from values ---------------------------------------------------------------

std::optional<Failure> decode_value_field(const FieldSpec& field, const Value& in, Value& out);

std::optional<Failure> decode_value_struct(const RecordSpec& spec, const Value& in, Value& out) {
  out = Value::object();
  // The array form maps elements to fields by position and only applies when the spec allows it;
  // otherwise an array falls through to the invalid-type reason below.
  if (in.is_array() && spec.accept_array_form) {
    const auto& arr = in.get_ref<const Value::array_t&>();
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
      // k counts the elements present, so a 3-field spec given 2 elements reports "invalid length
      // 2, expected struct X with 3 elements".
      if (k >= arr.size()) return invalid_length(k, struct_with(spec));
      Value v;
      if (auto f = decode_value_field(spec.fields[k], arr[k], v)) return f;
      // Null results (an OptionalString given null) are left out of the output, except for Any
      // fields, where null is a real value.
      if (!v.is_null() || spec.fields[k].type == FieldType::Any)
        push_entry(out, std::string(spec.fields[k].name), std::move(v));
    }
    // Extra elements are checked only after every field decoded, so a field's type error is
    // reported ahead of a length error.
    if (arr.size() > spec.fields.size())
      return invalid_length(arr.size(), "fewer elements in array");
    return std::nullopt;
  }
  if (!in.is_object())
    return invalid_type(describe_unexpected(in), "struct " + std::string(spec.name));
  // seen marks which spec fields the input named, and decoded holds their results in spec order,
  // so output follows spec order, not input order.
  std::vector<const Value*> seen(spec.fields.size(), nullptr);
  std::vector<Value> decoded(spec.fields.size());
  for (const auto& [key, value] : in.items()) {
    std::size_t k = 0;
    while (k < spec.fields.size() && spec.fields[k].name != key) ++k;
    // Keys no field matches are skipped unless the spec denies unknown fields.
    if (k == spec.fields.size()) {
      if (spec.deny_unknown_fields)
        return reason("unknown field `" + key + "`, expected " + one_of(spec));
      continue;
    }
    // The first bad field fails the whole record, in the input's key order, before any
    // missing-field check.
    if (auto f = decode_value_field(spec.fields[k], value, decoded[k])) return f;
    seen[k] = &value;
  }
  for (std::size_t k = 0; k < spec.fields.size(); ++k) {
    const auto& field = spec.fields[k];
    if (!seen[k]) {
      // An absent OptionalString counts as optional even without the optional flag.
      if (field.optional || field.type == FieldType::OptionalString) continue;
      return reason("missing field `" + std::string(field.name) + "`");
    }
    // As in the array form, a decoded null is dropped unless the field is Any.
    if (decoded[k].is_null() && field.type != FieldType::Any) continue;
    push_entry(out, std::string(field.name), std::move(decoded[k]));
  }
  return std::nullopt;
}

std::optional<Failure> decode_value_field(const FieldSpec& field, const Value& in, Value& out) {
  switch (field.type) {
    // Null is accepted only here; every other case except Any rejects it with an invalid-type
    // reason.
    case FieldType::OptionalString:
      if (in.is_null()) {
        out = nullptr;
        return std::nullopt;
      }
      [[fallthrough]];
    case FieldType::String:
      if (!in.is_string()) return invalid_type(describe_unexpected(in), "a string");
      out = in;
      return std::nullopt;
    case FieldType::U64:
    case FieldType::U32:
      // is_number admits floats too; check_unsigned then turns them into an invalid-type reason.
      if (!in.is_number()) return invalid_type(describe_unexpected(in), expected_text(field));
      if (auto f = check_unsigned(in, field.type)) return f;
      out = in;
      return std::nullopt;
    case FieldType::Bool:
      if (!in.is_boolean()) return invalid_type(describe_unexpected(in), "a boolean");
      out = in;
      return std::nullopt;
    case FieldType::Any: out = in; return std::nullopt;
    case FieldType::StringMap: {
      if (!in.is_object()) return invalid_type(describe_unexpected(in), "a map");
      out = Value::object();
      for (const auto& [key, value] : in.items()) {
        // Map values must be strings; keys are copied unchecked.
        if (!value.is_string()) return invalid_type(describe_unexpected(value), "a string");
        push_entry(out, key, value);
      }
      return std::nullopt;
    }
    case FieldType::StringArray:
    case FieldType::RecordArray: {
      if (!in.is_array()) return invalid_type(describe_unexpected(in), "a sequence");
      out = Value::array();
      // Each element is decoded through a synthesized field with the same name and record pointer:
      // String for StringArray, Record for RecordArray.
      FieldSpec element{
          field.name, field.type == FieldType::StringArray ? FieldType::String : FieldType::Record,
          field.record};
      for (const auto& item : in) {
        Value v;
        if (auto f = decode_value_field(element, item, v)) return f;
        out.push_back(std::move(v));
      }
      return std::nullopt;
    }
    // Nested records recurse through decode_value_struct with the field's record spec, which must
    // be set for Record and RecordArray fields.
    case FieldType::Record: return decode_value_struct(*field.record, in, out);
  }
  return std::nullopt;
}

}  // namespace

// Decodes a whole value against the top-level spec and converts the first failure into a KvrError.
Result<Value> decode_record_value(const Value& value, const RecordSpec& spec) {
  Value out;
  if (auto f = decode_value_struct(spec, value, out)) return to_error(*f);
  return out;
}

// Gives the "unexpected" half of every invalid-type reason; strings are shown debug-quoted, while
// arrays and objects are named only by kind.
std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    // Any other value type is described as null.
    default: return "null";
  }
}

}  // namespace kvr_core::json
