// The JSON writer: compact and pretty text, string literals with the system's escapes
// and floats in the system's form. One recursive write_value() makes both forms, so
// they differ only in white space.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "kvr_core/json.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::json {

namespace {

// Appends v's JSON text to out, recursing into containers. indent is the column where the current
// value starts. The pretty form only adds a line feed and indent before each element and before
// the closing bracket, plus a space after each colon. Both forms therefore carry the same tokens
// in the same order.
void write_value(std::string& out, const Value& v, int indent, bool pretty) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Integers are written in plain decimal with no exponent. Only number_float goes through
    // append_float.
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Value::value_t::number_float: append_float(out, v.get<double>()); return;
    case Value::value_t::string:
      append_string_literal(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      // An empty container is written as "[]" even when pretty, so no line feed or indent appears
      // between its brackets.
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < arr.size(); ++k) {
        // The comma comes before the line feed, so pretty lines end in commas. At indent 0, [1,2]
        // becomes "[\n  1,\n  2\n]".
        if (k) out += ',';
        if (pretty) {
          out += '\n';
          out.append(static_cast<std::size_t>(indent + 2), ' ');
        }
        write_value(out, arr[k], indent + 2, pretty);
      }
      if (pretty) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent), ' ');
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members are written in the object's own iteration order, with no sorting. Entries added by
      // push_entry keep their insertion order.
      for (const auto& [key, value] : obj) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          out.append(static_cast<std::size_t>(indent + 2), ' ');
        }
        append_string_literal(out, key);
        out += pretty ? ": " : ":";
        write_value(out, value, indent + 2, pretty);
      }
      if (pretty) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent), ' ');
      }
      out += '}';
      return;
    }
    // These two types have no JSON text of their own, so they are written as null.
    case Value::value_t::binary:
    case Value::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string to_compact(const Value& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

std::string to_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

namespace {

// The one escaping rule: hands the literal's pieces, in order, to `append` (a view of the
// text itself for each run that needs no escape, a short escape otherwise).
template <class Append>
void write_literal(std::string_view text, Append&& append) {
  static constexpr char kHex[] = "0123456789abcdef";
  append(std::string_view("\"", 1));
  std::size_t run = 0;
  std::size_t k = 0;
  while (k < text.size()) {
    // Eight bytes are skipped at once when has_json_stop flags none of them. Any flagged word
    // falls through to the byte test below, which makes the final decision.
    if (k + 8 <= text.size() && !text::word::has_json_stop(text::word::load(text.data() + k))) {
      k += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[k]);
    // Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences are copied as they are.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++k;
      continue;
    }
    // The pending unescaped run is handed over before the escape. run then moves past the escaped
    // byte.
    if (k > run) append(text.substr(run, k - run));
    run = ++k;
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\t': append("\\t"); break;
      case '\n': append("\\n"); break;
      case '\f': append("\\f"); break;
      case '\r': append("\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        append(std::string_view(escape, 6));
      }
    }
  }
  if (text.size() > run) append(text.substr(run));
  append(std::string_view("\"", 1));
}

}  // namespace

void append_string_literal(std::string& out, std::string_view text) {
  // The reservation is a lower bound of the text plus two quotes. Escapes can still grow the
  // string.
  out.reserve(out.size() + text.size() + 2);
  write_literal(text, [&out](std::string_view piece) { out.append(piece); });
}

std::size_t string_literal_size(std::string_view text) {
  std::size_t size = 0;
  // Counts the same pieces append_string_literal would append, so the two always agree on length.
  write_literal(text, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

void stream_string_literal(std::string_view text,
                           const std::function<void(std::string_view)>& sink) {
  // Pieces are gathered in a small buffer so that the sink sees few, large pieces.
  char buffer[16384];
  std::size_t used = 0;
  const auto flush = [&] {
    if (used) sink(std::string_view(buffer, used));
    used = 0;
  };
  write_literal(text, [&](std::string_view piece) {
    // A piece that does not fit in the space left forces a flush first. A piece at least as large
    // as the whole buffer goes straight to the sink, uncopied. Escape pieces are at most six
    // bytes, so they are always copied.
    if (piece.size() > sizeof buffer - used) {
      flush();
      if (piece.size() >= sizeof buffer) {
        sink(piece);
        return;
      }
    }
    std::memcpy(buffer + used, piece.data(), piece.size());
    used += piece.size();
  });
  // Delivers the buffered tail, which always includes the closing quote.
  flush();
}

void append_float(std::string& out, double value) {
  // Zero is handled here so that negative zero keeps its sign, as "-0.0".
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (!std::isfinite(value)) {  // not a JSON value; written as null like other writers do
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e-07".
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that read back as the same
  // double, e.g. 1234.5 becomes "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  // digits holds the mantissa with its point removed. For 1234.5 that is "12345" with exponent 3.
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  if (negative) out += '-';
  // Exponents from -5 to 15 are written positionally. 1234.5 gives int_len 4, so "1234.5". 100.0
  // gives "1e+02" and then "100.0". 0.00015 gives exponent -4, so "0.00015".
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside that range the form is scientific: a point appears only with more than one digit, and
  // the exponent has no leading zeros. 1e20 gives "1e+20" and 1.5e-07 gives "1.5e-7".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void push_entry(Value& object, std::string key, Value value) {
  // A non-object is replaced by an empty object, which drops its old content. emplace_back does no
  // duplicate check, so a repeated key is stored, and written, twice.
  if (!object.is_object()) object = Value::object();
  object.get_ref<Value::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace kvr_core::json
