// The JSON reader: parse() and decode_record_text().
//
// A byte-level recursive-descent parser over one string_view, with one cursor i_. Each
// parse_* and decode_* step returns std::optional<Failure>: nullopt when it went well (its
// result in an out parameter), else the failure, which callers pass straight up. Nesting
// is counted by enter()/leave() against kRecursionLimit; ignore_value() skips an unwanted
// value with an explicit stack and no limit. Records are decoded straight from the text
// against their RecordSpec (decode_*), without building the whole value first.
//
// Error points and texts follow the widely used derive-style reader conventions: an error
// found after consuming a byte reports the position after it; an error found while only
// peeking reports the position including the peeked byte. Positions are 1-based lines and
// byte columns. Record reasons are made unpositioned (internal.hpp) and get the cursor's
// position where they surface (fix()).
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "internal.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::json {

using namespace detail;  // Failure and the reason helpers

namespace {

// Nesting of this many levels is refused (so 127 levels are the most accepted).
constexpr int kRecursionLimit = 128;

// Error kinds of the reader and their texts.
enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// Every Code has a case returning a fixed literal, so error texts never quote the input.
const char* code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators.
  return "invalid JSON";
}

// Index 0 holds the result and index 1 the failure. Callers name the index with in_place_index to
// pick the alternative explicitly.
template <typename T>
using Parsed = std::variant<T, Failure>;

// The entry vector under an object (ordered_map hides the vector's indexing).
using Entries = std::vector<std::pair<const std::string, Value>>;
// Cast to the vector base so that obj[k] indexes by position rather than by key.
Entries& entries(Value& object) {
  return static_cast<Entries&>(object.get_ref<Value::object_t&>());
}

// ---- The reader -----------------------------------------------------------------------

// Bytes that end a run of plain string content: the quote, the backslash and controls.
constexpr auto kStopByte = [] {
  // Marks bytes 0x00–0x1F, the quote and the backslash as stop bytes. DEL and bytes of 0x80 and
  // above count as plain content.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

class Reader {
 public:
  // The view is not copied, so the text must outlive the Reader.
  explicit Reader(std::string_view text) : s_(text) {}

  // A whole text as one value.
  Parsed<Value> parse_document() {
    Value v;
    if (auto f = parse_value(v)) return Parsed<Value>(std::in_place_index<1>, std::move(*f));
    if (auto f = end()) return Parsed<Value>(std::in_place_index<1>, std::move(*f));
    return Parsed<Value>(std::in_place_index<0>, std::move(v));
  }

  // The top level must be a record of `spec`, in object form or, when the spec allows, array form,
  // followed only by whitespace.
  Parsed<Value> decode_document(const RecordSpec& spec) {
    Value out = Value::object();
    if (auto f = decode_struct(spec, out))
      return Parsed<Value>(std::in_place_index<1>, std::move(*f));
    if (auto f = end()) return Parsed<Value>(std::in_place_index<1>, std::move(*f));
    return Parsed<Value>(std::in_place_index<0>, std::move(out));
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  // Counts down on each container opened; enter() refuses when it reaches zero.
  int remaining_depth_ = kRecursionLimit;

  // -- positions and errors
  Failure at(std::size_t index, std::string text) const {
    // Lines are found by rescanning from the start, which costs O(index) but runs only when a
    // failure is built. Example: for text "a\nbc" and index 3, the line is 2, line_start is 2 and
    // the column is 1, which is the 1-based column of 'b', the byte just consumed.
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return Failure{std::move(text), true, line, index - line_start};
  }
  Failure error(Code c) const { return at(i_, code_text(c)); }
  // Reports the position one past the cursor, clamped to the text length. Example: in "[1,]" the
  // cursor sits on ']' at index 3, so the error is reported at column 4.
  Failure peek_error(Code c) const { return at(std::min(i_ + 1, s_.size()), code_text(c)); }
  // Gives an unpositioned reason the current position.
  Failure fix(Failure f) const {
    // Positioned failures from deeper steps keep their own place; only bare reasons take the
    // current cursor.
    if (f.positioned) return f;
    return at(i_, std::move(f.text));
  }

  // -- bytes
  bool at_end() const { return i_ >= s_.size(); }
  // Returns -1 at the end, so no byte value can be mistaken for the end of the text.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  // Returns 0 at the end, which fails every digit, dot and exponent test, so number loops need no
  // separate end check.
  int peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(s_[i_]); }
  void eat() { ++i_; }
  // Only the four JSON whitespace bytes are skipped. Returns the next byte, or -1 at the end.
  int parse_whitespace() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        break;
    }
    return peek();
  }

  std::optional<Failure> end() {
    // Any non-whitespace byte left after the value is trailing characters, reported including that
    // byte.
    if (parse_whitespace() >= 0) return peek_error(Code::TrailingCharacters);
    return std::nullopt;
  }

  // Each byte is consumed before the comparison, so a mismatch is reported just after the wrong
  // byte. For example, "nul" at the end of the text gives EOF while parsing a value.
  std::optional<Failure> parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (at_end()) return error(Code::EofWhileParsingValue);
      char c = s_[i_++];
      if (c != *p) return error(Code::ExpectedSomeIdent);
    }
    return std::nullopt;
  }

  // -- strings (the opening quote already eaten)
  std::optional<Failure> decode_hex_escape(std::uint16_t& out) {
    // With fewer than four bytes left, the cursor jumps to the end so the EOF error is positioned
    // there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error(Code::EofWhileParsingString);
    }
    std::uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) {
        // A bad digit moves the cursor past all four bytes before the error, whichever digit was
        // wrong.
        i_ += 4;
        return error(Code::InvalidEscape);
      }
      v = static_cast<std::uint16_t>(v * 16 + d);
    }
    i_ += 4;
    out = v;
    return std::nullopt;
  }

  // Accepts code points up to 0x10FFFF from a surrogate pair, and BMP units outside the surrogate
  // range as 1 to 3 bytes.
  static void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // out == nullptr (a value only skipped) accepts any code unit, paired or not.
  std::optional<Failure> parse_escape(std::string* out) {
    if (at_end()) return error(Code::EofWhileParsingString);
    char c = s_[i_++];
    char simple = 0;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return error(Code::InvalidEscape);
    }
    if (c != 'u') {
      if (out) *out += simple;
      return std::nullopt;
    }
    std::uint16_t n = 0;
    if (auto f = decode_hex_escape(n)) return f;
    if (!out) return std::nullopt;  // skipped strings accept any code unit
    // A trail surrogate with no lead before it is refused under the lone-leading-surrogate text.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(*out, n);
      return std::nullopt;
    }
    if (at_end()) return error(Code::EofWhileParsingString);
    if (s_[i_] != '\\') {
      ++i_;
      return error(Code::UnexpectedEndOfHexEscape);
    }
    ++i_;
    if (at_end()) return error(Code::EofWhileParsingString);
    if (s_[i_] != 'u') {
      ++i_;
      return error(Code::UnexpectedEndOfHexEscape);
    }
    ++i_;
    std::uint16_t n2 = 0;
    if (auto f = decode_hex_escape(n2)) return f;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    push_utf8(*out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return std::nullopt;
  }

  // Index of the first byte at or after k that ends plain string content; clears
  // `ascii_only` when the run holds a byte of 0x80 or more.
  std::size_t scan_plain(std::size_t k, bool& ascii_only) const {
    // Checks 16 bytes at a time with SSE2 where available and finishes with the byte table,
    // returning the same index either way.
    const char* p = s_.data();
    const std::size_t n = s_.size();
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  space = _mm_set1_epi8(0x20);
    while (k + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      // Signed compare: bytes of 0x80 and more are negative, so take them out of "control".
      __m128i control =
          _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), _mm_cmplt_epi8(v, space));
      __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
      unsigned stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      unsigned high_mask = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (stop_mask) {
        // before - 1 masks the lanes ahead of the first stop, so high bytes after the stop are not
        // counted. Example: a stop_mask of 0b1000 counts lanes 0–2, and ctz gives 3.
        unsigned before = stop_mask & (0u - stop_mask);  // lowest stop bit
        high |= high_mask & (before - 1);
        k += static_cast<std::size_t>(__builtin_ctz(stop_mask));
        if (high) ascii_only = false;
        return k;
      }
      high |= high_mask;
      k += 16;
    }
#endif
    // Handles the tail of fewer than 16 bytes, or the whole run when SSE2 is absent.
    while (k < n && !kStopByte[static_cast<unsigned char>(p[k])])
      high |= static_cast<unsigned char>(p[k++]) & 0x80;
    if (high) ascii_only = false;
    return k;
  }

  // Reads a string body up to its closing quote; out == nullptr skips it.
  std::optional<Failure> parse_str(std::string* out) {
    // `run` marks the start of the raw body. checked_utf8 stays true until a scan meets a byte of
    // 0x80 or more.
    std::size_t run = i_;
    bool checked_utf8 = true;
    while (true) {
      std::size_t k = scan_plain(i_, checked_utf8);
      // Plain runs are appended directly; escapes add their decoded bytes separately.
      if (out) out->append(s_.substr(i_, k - i_));
      i_ = k;
      if (at_end()) return error(Code::EofWhileParsingString);
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        // UTF-8 is checked once over the raw text between the quotes, only for kept strings that
        // held a high byte. Escapes are plain ASCII in the raw text, so they cannot make it
        // invalid. Skipped strings are never checked.
        if (out && !checked_utf8 && !text::is_valid_utf8(s_.substr(run, i_ - 1 - run)))
          return error(Code::InvalidUnicodeCodePoint);
        return std::nullopt;
      }
      if (c == '\\') {
        ++i_;
        if (auto f = parse_escape(out)) return f;
        continue;
      }
      ++i_;
      // The control byte is consumed, so the error points just after it.
      return error(Code::ControlCharacterWhileParsingString);
    }
  }

  // -- numbers. Scans the lexeme with the reader's error points; when `value` is given,
  // converts it: integers that fit become u64 (i64 when negative, "-0" included),
  // everything else a double. The leading '-' has already been eaten when !positive.
  std::optional<Failure> parse_number(bool positive, Value* value) {
    // For a negative number the lexeme starts at the '-' that was already eaten.
    std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) return error(Code::EofWhileParsingValue);
    char c = s_[i_++];
    bool is_float = false;
    // A leading zero may not be followed by a digit. For example, "01" is refused at the '1',
    // counted by peeking.
    if (c == '0') {
      int p = peek_or_null();
      if (p >= '0' && p <= '9') return peek_error(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (true) {
        int p = peek_or_null();
        if (p < '0' || p > '9') break;
        eat();
      }
    } else {
      return error(Code::InvalidNumber);
    }
    if (peek_or_null() == '.') {
      is_float = true;
      eat();
      std::size_t digits = 0;
      while (true) {
        int p = peek_or_null();
        if (p < '0' || p > '9') break;
        eat();
        ++digits;
      }
      // A dot with no digits after it gives EOF at the end of the text, as in "1.", and an invalid
      // number otherwise, as in "1.x".
      if (digits == 0) {
        if (!at_end()) return peek_error(Code::InvalidNumber);
        return peek_error(Code::EofWhileParsingValue);
      }
    }
    int p = peek_or_null();
    if (p == 'e' || p == 'E') {
      is_float = true;
      eat();
      int sign = peek_or_null();
      if (sign == '+' || sign == '-') eat();
      // An exponent needs at least one digit after its optional sign.
      if (at_end()) return error(Code::EofWhileParsingValue);
      char d = s_[i_++];
      if (d < '0' || d > '9') return error(Code::InvalidNumber);
      while (true) {
        int q = peek_or_null();
        if (q < '0' || q > '9') break;
        eat();
      }
    }
    // Skipped numbers are only checked for form and never converted.
    if (!value) return std::nullopt;
    std::string_view lexeme = s_.substr(start, i_ - start);
    if (!is_float) {
      std::string_view digits = positive ? lexeme : lexeme.substr(1);
      std::uint64_t u = 0;
      // from_chars fails past u64, so such integers fall through to a double. For example,
      // 18446744073709551616 becomes 1.8446744073709552e19.
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
        if (positive) {
          *value = u;
          return std::nullopt;
        }
        // Without fraction or exponent a number is an integer: "-0" is the integer 0,
        // kept signed so that a reader of an unsigned field still sees the sign written.
        if (u <= 0x8000000000000000ull) {
          *value = static_cast<std::int64_t>(0 - u);
          return std::nullopt;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      auto epos = lexeme.find_first_of("eE");
      if (epos != std::string_view::npos && epos + 1 < lexeme.size() && lexeme[epos + 1] == '-')
        tiny = true;
      if (!tiny) return error(Code::NumberOutOfRange);
      d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return error(Code::NumberOutOfRange);
    }
    *value = d;
    return std::nullopt;
  }

  // -- generic values
  std::optional<Failure> enter() {
    // Starting from 128, the 128th nested opening reaches zero and is refused, with its bracket
    // counted in the reported position.
    if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimitExceeded);
    return std::nullopt;
  }
  void leave() { ++remaining_depth_; }

  std::optional<Failure> parse_value(Value& out) {
    int c = parse_whitespace();
    switch (c) {
      case -1: return peek_error(Code::EofWhileParsingValue);
      case 'n':
        eat();
        if (auto f = parse_ident("ull")) return f;
        out = nullptr;
        return std::nullopt;
      case 't':
        eat();
        if (auto f = parse_ident("rue")) return f;
        out = true;
        return std::nullopt;
      case 'f':
        eat();
        if (auto f = parse_ident("alse")) return f;
        out = false;
        return std::nullopt;
      case '-': eat(); return parse_number(false, &out);
      case '"': {
        eat();
        std::string str;
        if (auto f = parse_str(&str)) return f;
        out = std::move(str);
        return std::nullopt;
      }
      case '[': {
        if (auto f = enter()) return f;
        eat();
        out = Value::array();
        // The depth is restored and the closer read even when the body failed; the body's failure
        // then takes precedence.
        auto f = parse_array_body(out);
        leave();
        auto e = end_seq();
        if (f) return f;
        return e;
      }
      case '{': {
        if (auto f = enter()) return f;
        eat();
        out = Value::object();
        auto f = parse_object_body(out);
        leave();
        auto e = end_map();
        if (f) return f;
        return e;
      }
      default:
        // A number without a sign starts at its first digit, which has not been eaten yet.
        if (c >= '0' && c <= '9') return parse_number(true, &out);
        // Any other byte, '+' and '.' included, cannot start a value.
        return peek_error(Code::ExpectedSomeValue);
    }
  }

  // Sets `more` when another element follows and clears it at the closing bracket;
  // `first` marks the first call for a list, which needs no comma before its element.
  // A missing comma, a trailing comma or the end of the text is the failure returned.
  std::optional<Failure> has_next_element(bool& first, bool& more) {
    int c = parse_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingList);
    if (c == ']') {
      more = false;
      return std::nullopt;
    }
    // The first element needs no comma. Whatever byte comes next goes to parse_value, which
    // reports it if it is not a value.
    if (first) {
      first = false;
      more = true;
      return std::nullopt;
    }
    if (c == ',') {
      eat();
      int d = parse_whitespace();
      // For example, "[1, ]" is refused as a trailing comma, positioned including the ']'.
      if (d == ']') return peek_error(Code::TrailingComma);
      if (d < 0) return peek_error(Code::EofWhileParsingValue);
      more = true;
      return std::nullopt;
    }
    return peek_error(Code::ExpectedListCommaOrEnd);
  }

  std::optional<Failure> has_next_key(bool& first, bool& more) {
    int c = parse_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingObject);
    if (c == '}') {
      more = false;
      return std::nullopt;
    }
    if (first) {
      first = false;
      // The cursor is left on the key's opening quote, which the caller eats.
      if (c == '"') {
        more = true;
        return std::nullopt;
      }
      return peek_error(Code::KeyMustBeAString);
    }
    if (c == ',') {
      eat();
      int d = parse_whitespace();
      if (d == '"') {
        more = true;
        return std::nullopt;
      }
      if (d == '}') return peek_error(Code::TrailingComma);
      if (d < 0) return peek_error(Code::EofWhileParsingValue);
      return peek_error(Code::KeyMustBeAString);
    }
    return peek_error(Code::ExpectedObjectCommaOrEnd);
  }

  // EOF before the colon is reported as EOF while parsing an object.
  std::optional<Failure> parse_colon() {
    int c = parse_whitespace();
    if (c == ':') {
      eat();
      return std::nullopt;
    }
    if (c < 0) return peek_error(Code::EofWhileParsingObject);
    return peek_error(Code::ExpectedColon);
  }

  // It matters after decode_struct_seq, which stops after the spec's fields without seeing ']'.
  // For a two-field spec, "[1,2,3]" gives trailing characters and "[1,2,]" gives a trailing comma.
  std::optional<Failure> end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
      eat();
      return std::nullopt;
    }
    if (c == ',') {
      eat();
      if (parse_whitespace() == ']') return peek_error(Code::TrailingComma);
      return peek_error(Code::TrailingCharacters);
    }
    if (c < 0) return peek_error(Code::EofWhileParsingList);
    return peek_error(Code::TrailingCharacters);
  }

  std::optional<Failure> end_map() {
    int c = parse_whitespace();
    if (c == '}') {
      eat();
      return std::nullopt;
    }
    // The comma is not consumed, so the trailing-comma position includes it.
    if (c == ',') return peek_error(Code::TrailingComma);
    if (c < 0) return peek_error(Code::EofWhileParsingObject);
    return peek_error(Code::TrailingCharacters);
  }

  std::optional<Failure> parse_array_body(Value& out) {
    auto& arr = out.get_ref<Value::array_t&>();
    bool first = true, more = false;
    while (true) {
      if (auto f = has_next_element(first, more)) return f;
      if (!more) return std::nullopt;
      // The element is created first and parsed in place, so no moved copy is needed.
      arr.emplace_back();
      if (auto f = parse_value(arr.back())) return f;
    }
  }

  // Repeated keys keep the last value at the place of the first; an index keeps that
  // lookup constant-time for large objects.
  std::optional<Failure> parse_object_body(Value& out) {
    auto& obj = entries(out);
    std::unordered_map<std::string, std::size_t> index;
    bool first = true, more = false;
    while (true) {
      if (auto f = has_next_key(first, more)) return f;
      if (!more) return std::nullopt;
      eat();  // opening quote
      std::string key;
      if (auto f = parse_str(&key)) return f;
      if (auto f = parse_colon()) return f;
      Value v;
      if (auto f = parse_value(v)) return f;
      // Below 16 entries duplicates are found by a linear scan. When the 16th entry exists, the
      // index is built once from all entries present and kept in step with later insertions.
      constexpr std::size_t kIndexFrom = 16;
      std::optional<std::size_t> at_pos;
      if (obj.size() < kIndexFrom) {
        for (std::size_t k = 0; k < obj.size(); ++k)
          if (obj[k].first == key) {
            at_pos = k;
            break;
          }
      } else {
        if (index.empty())
          for (std::size_t k = 0; k < obj.size(); ++k) index.emplace(obj[k].first, k);
        auto it = index.find(key);
        if (it != index.end()) at_pos = it->second;
      }
      if (at_pos) {
        // Example: {"a":1,"b":2,"a":3} gives a:3 then b:2.
        obj[*at_pos].second = std::move(v);
      } else {
        if (!index.empty()) index.emplace(key, obj.size());
        obj.emplace_back(std::move(key), std::move(v));
      }
    }
  }

  // Skips one value without building it and without a nesting limit.
  std::optional<Failure> ignore_value() {
    // Holds the enclosing containers of the current one as '[' or '{'. The stack is on the heap,
    // so depth is limited only by memory.
    std::vector<char> stack;
    while (true) {
      int c = parse_whitespace();
      // Set when the byte opened a container, whose members are read on the next passes.
      std::optional<char> frame;
      switch (c) {
        case -1: return peek_error(Code::EofWhileParsingValue);
        case 'n':
          eat();
          if (auto f = parse_ident("ull")) return f;
          break;
        case 't':
          eat();
          if (auto f = parse_ident("rue")) return f;
          break;
        case 'f':
          eat();
          if (auto f = parse_ident("alse")) return f;
          break;
        case '-':
          eat();
          if (auto f = parse_number(false, nullptr)) return f;
          break;
        case '"':
          eat();
          if (auto f = parse_str(nullptr)) return f;
          break;
        case '[':
        case '{':
          eat();
          frame = static_cast<char>(c);
          break;
        default:
          if (c >= '0' && c <= '9') {
            if (auto f = parse_number(true, nullptr)) return f;
            break;
          }
          return peek_error(Code::ExpectedSomeValue);
      }
      bool accept_comma;
      char current;
      // Right after an opener no comma is accepted, only its closer or a first member. After a
      // finished value, the enclosing container is popped and a comma or closer may follow.
      if (frame) {
        accept_comma = false;
        current = *frame;
      } else {
        if (stack.empty()) return std::nullopt;
        current = stack.back();
        stack.pop_back();
        accept_comma = true;
      }
      while (true) {
        int d = parse_whitespace();
        if (d == ',' && accept_comma) {
          eat();
          break;
        }
        // A closer finishes that container, which in turn completes a value of the one above it.
        // When the stack is empty, the outermost value is done.
        if ((d == ']' && current == '[') || (d == '}' && current == '{')) {
          eat();
          if (stack.empty()) return std::nullopt;
          current = stack.back();
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (d < 0)
          return peek_error(current == '[' ? Code::EofWhileParsingList
                                           : Code::EofWhileParsingObject);
        if (accept_comma)
          return peek_error(current == '[' ? Code::ExpectedListCommaOrEnd
                                           : Code::ExpectedObjectCommaOrEnd);
        // A fresh container's first member follows.
        break;
      }
      // Inside an object each member is a string key and a colon before its value.
      if (current == '{') {
        int d = parse_whitespace();
        if (d == '"')
          eat();
        else if (d < 0)
          return peek_error(Code::EofWhileParsingObject);
        else
          return peek_error(Code::KeyMustBeAString);
        if (auto f = parse_str(nullptr)) return f;
        int e = parse_whitespace();
        if (e == ':')
          eat();
        else if (e < 0)
          return peek_error(Code::EofWhileParsingObject);
        else
          return peek_error(Code::ExpectedColon);
      }
      // The container is pushed back so that the next finished value pops it again. Trace for
      // "[1]": '[' opens, '[' is pushed, 1 is read and pops it, ']' closes it, and the stack is
      // empty, so the value is done.
      stack.push_back(current);
    }
  }

  // Describes the value ahead for an "invalid type" reason, consuming scalars.
  Failure peek_invalid_type(const std::string& expected) {
    // Scalars are consumed so the reason is positioned after them; containers are described
    // without being consumed. A malformed scalar returns its own parse failure instead.
    int c = peek_or_null();
    std::string unexpected;
    switch (c) {
      case 'n':
        eat();
        if (auto f = parse_ident("ull")) return *f;
        unexpected = "null";
        break;
      case 't':
        eat();
        if (auto f = parse_ident("rue")) return *f;
        unexpected = "boolean `true`";
        break;
      case 'f':
        eat();
        if (auto f = parse_ident("alse")) return *f;
        unexpected = "boolean `false`";
        break;
      case '-': {
        eat();
        Value v;
        if (auto f = parse_number(false, &v)) return *f;
        unexpected = describe_unexpected(v);
        break;
      }
      case '"': {
        eat();
        std::string str;
        if (auto f = parse_str(&str)) return *f;
        unexpected = "string " + debug_quoted(str);
        break;
      }
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      default:
        if (c >= '0' && c <= '9') {
          Value v;
          if (auto f = parse_number(true, &v)) return *f;
          unexpected = describe_unexpected(v);
          break;
        }
        return peek_error(Code::ExpectedSomeValue);
    }
    // The reason gets the cursor's position after any consumed scalar.
    return fix(invalid_type(unexpected, expected));
  }

  // -- records
  std::optional<Failure> decode_field(const FieldSpec& field, Value& out) {
    int c = parse_whitespace();
    switch (field.type) {
      case FieldType::OptionalString:
        // null is accepted only for OptionalString. Any other byte falls through to the string
        // rules.
        if (c == 'n') {
          eat();
          if (auto f = parse_ident("ull")) return f;
          out = nullptr;
          return std::nullopt;
        }
        [[fallthrough]];
      case FieldType::String: {
        if (c < 0) return peek_error(Code::EofWhileParsingValue);
        if (c != '"') return peek_invalid_type("a string");
        eat();
        std::string str;
        if (auto f = parse_str(&str)) return f;
        out = std::move(str);
        return std::nullopt;
      }
      // The number is fully parsed first, then check_unsigned judges sign, fraction and size for
      // the field type. Its reason is positioned after the number.
      case FieldType::U64:
      case FieldType::U32: {
        if (c < 0) return peek_error(Code::EofWhileParsingValue);
        Value v;
        if (c == '-') {
          eat();
          if (auto f = parse_number(false, &v)) return f;
        } else if (c >= '0' && c <= '9') {
          if (auto f = parse_number(true, &v)) return f;
        } else {
          return peek_invalid_type(expected_text(field));
        }
        if (auto f = check_unsigned(v, field.type)) return fix(*f);
        out = std::move(v);
        return std::nullopt;
      }
      case FieldType::Bool: {
        if (c < 0) return peek_error(Code::EofWhileParsingValue);
        if (c == 't') {
          eat();
          if (auto f = parse_ident("rue")) return f;
          out = true;
          return std::nullopt;
        }
        if (c == 'f') {
          eat();
          if (auto f = parse_ident("alse")) return f;
          out = false;
          return std::nullopt;
        }
        return peek_invalid_type("a boolean");
      }
      // Any takes a whole generic value, and null is kept.
      case FieldType::Any: return parse_value(out);
      case FieldType::StringMap: {
        if (c < 0) return peek_error(Code::EofWhileParsingValue);
        if (c != '{') return peek_invalid_type("a map");
        // Maps and arrays count toward the same nesting limit as generic values.
        if (auto f = enter()) return f;
        eat();
        out = Value::object();
        auto f = decode_string_map_body(out);
        leave();
        auto e = end_map();
        if (f) return fix(*f);
        if (e) return fix(*e);
        return std::nullopt;
      }
      case FieldType::StringArray:
      case FieldType::RecordArray: {
        if (c < 0) return peek_error(Code::EofWhileParsingValue);
        if (c != '[') return peek_invalid_type("a sequence");
        if (auto f = enter()) return f;
        eat();
        out = Value::array();
        // Each element is decoded with the field's name and record: String elements for
        // StringArray, Record elements for RecordArray.
        FieldSpec element{
            field.name,
            field.type == FieldType::StringArray ? FieldType::String : FieldType::Record,
            field.record};
        auto f = decode_array_body(element, out);
        leave();
        auto e = end_seq();
        if (f) return fix(*f);
        if (e) return fix(*e);
        return std::nullopt;
      }
      // decode_struct does its own depth accounting, so none is done here.
      case FieldType::Record: out = Value::object(); return decode_struct(*field.record, out);
    }
    return std::nullopt;
  }

  std::optional<Failure> decode_string_map_body(Value& out) {
    bool first = true, more = false;
    // Every map value must be a string, so null is refused with an invalid type.
    FieldSpec str{"", FieldType::String};
    std::unordered_map<std::string, std::size_t> index;
    auto& obj = entries(out);
    while (true) {
      if (auto f = has_next_key(first, more)) return f;
      if (!more) return std::nullopt;
      eat();
      std::string key;
      if (auto f = parse_str(&key)) return f;
      if (auto f = parse_colon()) return f;
      Value v;
      if (auto f = decode_field(str, v)) return f;
      // A repeated key keeps the last value.
      auto [it, inserted] = index.emplace(key, obj.size());
      if (inserted)
        obj.emplace_back(std::move(key), std::move(v));
      else
        obj[it->second].second = std::move(v);
    }
  }

  std::optional<Failure> decode_array_body(const FieldSpec& element, Value& out) {
    auto& arr = out.get_ref<Value::array_t&>();
    bool first = true, more = false;
    while (true) {
      if (auto f = has_next_element(first, more)) return f;
      if (!more) return std::nullopt;
      arr.emplace_back();
      if (auto f = decode_field(element, arr.back())) return f;
    }
  }

  // '[' is accepted only when the spec allows array form. Otherwise it is refused as an invalid
  // type expecting "struct Name".
  std::optional<Failure> decode_struct(const RecordSpec& spec, Value& out) {
    int c = parse_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    std::optional<Failure> f, e;
    if (c == '[' && spec.accept_array_form) {
      if (auto g = enter()) return g;
      eat();
      f = decode_struct_seq(spec, out);
      leave();
      e = end_seq();
    } else if (c == '{') {
      if (auto g = enter()) return g;
      eat();
      f = decode_struct_map(spec, out);
      leave();
      e = end_map();
    } else {
      return peek_invalid_type("struct " + std::string(spec.name));
    }
    if (f) return fix(*f);
    if (e) return fix(*e);
    return std::nullopt;
  }

  // Values are matched to fields by position. Missing elements give invalid length with the count
  // read, so a three-field spec read from "[1]" reports length 1. A null value is dropped unless
  // the field is Any.
  std::optional<Failure> decode_struct_seq(const RecordSpec& spec, Value& out) {
    bool first = true, more = false;
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
      if (auto f = has_next_element(first, more)) return f;
      if (!more) return invalid_length(k, struct_with(spec));
      Value v;
      if (auto f = decode_field(spec.fields[k], v)) return f;
      if (!v.is_null() || spec.fields[k].type == FieldType::Any)
        push_entry(out, std::string(spec.fields[k].name), std::move(v));
    }
    return std::nullopt;
  }

  std::optional<Failure> decode_struct_map(const RecordSpec& spec, Value& out) {
    std::vector<std::optional<Value>> seen(spec.fields.size());
    entries(out).reserve(spec.fields.size());
    bool first = true, more = false;
    while (true) {
      if (auto f = has_next_key(first, more)) return f;
      if (!more) break;
      eat();
      std::string key;
      if (auto f = parse_str(&key)) return f;
      std::size_t k = 0;
      while (k < spec.fields.size() && spec.fields[k].name != key) ++k;
      if (k == spec.fields.size()) {
        // The reason is raised before the colon is read, so it is positioned just after the key's
        // closing quote. Unknown keys that are allowed have their values skipped without a depth
        // limit.
        if (spec.deny_unknown_fields)
          return reason("unknown field `" + key + "`, expected " + one_of(spec));
        if (auto f = parse_colon()) return f;
        if (auto f = ignore_value()) return f;
        continue;
      }
      // Unlike a plain object, a record refuses a repeated field.
      if (seen[k]) return reason("duplicate field `" + key + "`");
      if (auto f = parse_colon()) return f;
      Value v;
      if (auto f = decode_field(spec.fields[k], v)) return f;
      seen[k] = std::move(v);
    }
    // Output follows the spec's field order, not the order of the text.
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
      const auto& field = spec.fields[k];
      if (!seen[k]) {
        // An absent OptionalString counts as optional even when the field is not marked optional.
        if (field.optional || field.type == FieldType::OptionalString) continue;
        return reason("missing field `" + std::string(field.name) + "`");
      }
      // A null value leaves no key in the output, except for an Any field.
      if (seen[k]->is_null() && field.type != FieldType::Any) continue;
      push_entry(out, std::string(field.name), std::move(*seen[k]));
    }
    return std::nullopt;
  }
};

}  // namespace

// The failure's position, if any, is carried into the KvrError by to_error.
Result<Value> parse(std::string_view text) {
  Reader reader(text);
  auto parsed = reader.parse_document();
  if (auto* f = std::get_if<Failure>(&parsed)) return to_error(*f);
  return std::move(std::get<Value>(parsed));
}

// The result is the record as an object whose keys follow its spec's order, with null fields
// omitted except for Any fields.
Result<Value> decode_record_text(std::string_view text, const RecordSpec& spec) {
  Reader reader(text);
  auto parsed = reader.decode_document(spec);
  if (auto* f = std::get_if<Failure>(&parsed)) return to_error(*f);
  return std::move(std::get<Value>(parsed));
}

}  // namespace kvr_core::json
