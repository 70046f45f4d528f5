/*
 * Checks the JSON reader, the JSON writer and the record decoders against exact expected texts.
 * Every parse failure carries a reason plus a line and column. Numbers keep an unsigned, signed or
 * float form, and the writer emits fixed float and escape forms. Whole and streamed string
 * literals are compared for equality. Record specs name typed fields: decode_record_text reads raw
 * text and reports positions, while decode_record_value reads an already parsed Value and reports
 * none.
 */
#include "kvr_core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "kvr_core/hash.hpp"

using kvr_core::json::Value;
namespace json = kvr_core::json;

namespace {

// Folds a parse result into one string, "<ok>" or the error text, so one table can compare
// successes and failures alike.
std::string parse_error(std::string_view text) {
  auto r = json::parse(text);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonRead, ErrorTextsAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// 127 nested arrays parse. A 128th level fails on its own opening bracket, which is column 128.
TEST(JsonRead, NestingLimitIs128Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each level adds the five characters {"a": so the 128th brace sits at column 127 * 5 + 1 = 636.
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects),
            "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

// A number with no fraction or exponent is unsigned when it is non-negative and signed when it is
// negative. Integers beyond the u64 range, or below INT64_MIN, become floats rather than failing.
// 1e2 is a float and is written as "100.0". 1e-400 underflows to 0.0, unlike 1e400, which the
// error table rejects. -0.0 keeps its sign bit.
TEST(JsonRead, NumbersKeepTheirForm) {
  auto v = json::parse(R"([1, -1, 1.0, 1e2, -0, 18446744073709551615, 18446744073709551616,
                            -9223372036854775808, -9223372036854775809, 1e-400, -0.0])");
  ASSERT_TRUE(v);
  const Value& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(json::to_compact(a[3]), "100.0");
  // Without fraction or exponent a number is an integer: -0 is the integer 0, kept signed
  // so that unsigned record fields can refuse the sign.
  EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
  // -0 equals unsigned 0 and hashes the same even though its kind stays signed.
  EXPECT_EQ(a[4], Value(0u));
  EXPECT_EQ(json::to_compact(a[4]), "0");
  EXPECT_EQ(kvr_core::hash::hash_payload(a[4]), kvr_core::hash::hash_payload(Value(0u)));
  EXPECT_TRUE(a[5].is_number_unsigned());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_EQ(json::to_compact(a[9]), "0.0");
  EXPECT_TRUE(a[10].is_number_float());
  EXPECT_TRUE(std::signbit(a[10].get<double>()));
}

// A repeated key replaces the earlier value in place: "a" stays first and holds 3.
TEST(JsonRead, RepeatedKeyKeepsLastValueAtFirstPlace) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_compact(*v), R"({"a":3,"b":2})");
  // The same rule in a large object (indexed path).
  std::string big = "{";
  // Keys k0 to k99 followed by a second k5. The size stays 100, k5 holds "last", and iteration
  // still begins at k0.
  for (int k = 0; k < 100; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  big += "\"k5\":\"last\"}";
  auto w = json::parse(big);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 100u);
  EXPECT_EQ((*w)["k5"], "last");
  EXPECT_EQ(w->items().begin().key(), "k0");
}

TEST(JsonRead, StringsDecodeEscapesAndPairs) {
  auto v = json::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

// A float always carries a decimal point or an exponent, so it cannot read back as an integer.
// Plain decimal is used from 1e-5 up to just below 1e16, and 999999999999999.9 still prints
// plainly. Outside that range exponent form is used, with an explicit + on positive exponents and
// no leading exponent zeros. 0.1 prints as "0.1", not as a longer expansion.
TEST(JsonWrite, FloatForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1.25e16, "1.25e+16"},
      {999999999999999.9, "999999999999999.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(Value(c.value)), c.text) << c.text;
}

TEST(JsonWrite, StringEscapes) {
  // The NUL is appended as a char because a string literal would end at it.
  std::string s = std::string("q\" b\\ s/ \b\f\n\r\t") + '\0' + "\x01\x1f\x7f \xc3\xa9";
  EXPECT_EQ(json::to_compact(Value(s)),
            "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f \xc3\xa9\"");
}

// The writer skips words of eight bytes that need no escape: every byte value at every
// offset of a word must still be escaped exactly as one byte at a time would.
TEST(JsonWrite, EscapesEveryByteAtEveryOffset) {
  const auto one_by_one = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    if (c >= 0x20) return std::string(1, static_cast<char>(c));
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
  };
  // Each of the 256 byte values is inserted at every offset of an 18-byte text. That puts it in
  // each position of two eight-byte words and in the two-byte tail.
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string body(17, 'a');
      const std::string text = body.substr(0, at) + static_cast<char>(c) + body.substr(at);
      const std::string expected = "\"" + body.substr(0, at) +
                                   one_by_one(static_cast<unsigned char>(c)) + body.substr(at) +
                                   "\"";
      std::string out;
      json::append_string_literal(out, text);
      ASSERT_EQ(out, expected) << "byte " << c << " at " << at;
      // string_literal_size must predict the appended byte count exactly, including both quotes.
      ASSERT_EQ(json::string_literal_size(text), expected.size()) << "byte " << c;
    }
  }
}

// The streamed literal is the same bytes, whatever the size of its pieces.
TEST(JsonWrite, StreamedLiteralEqualsTheWholeOne) {
  // Sizes sit at and around 16384 because the piece bound below divides by that number. Size 0
  // checks the empty literal.
  for (std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 100000u}) {
    std::string text(size, 'x');
    // Every 997th byte is replaced by a quote, a newline, 0x01 or a backslash in turn, so escapes
    // fall at offsets spread through the text.
    for (std::size_t k = 0; k < size; k += 997) text[k] = "\"\n\x01\\"[k % 4];
    std::string whole;
    json::append_string_literal(whole, text);
    std::string streamed;
    std::size_t pieces = 0;
    json::stream_string_literal(text, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      streamed.append(piece);
      ++pieces;
    });
    EXPECT_EQ(streamed, whole) << size;
    // For size 0 the whole literal is two bytes, so 2 / 16384 + 1 allows one piece, and that piece
    // may not be empty.
    EXPECT_LE(pieces, whole.size() / 16384 + 1) << size;
  }
}

// The compact form has no whitespace. The pretty form indents by two spaces, writes ": " after
// keys, and keeps empty containers as {} and [] on one line.
TEST(JsonWrite, CompactAndPrettyLayouts) {
  auto v = json::parse(R"({"a":[1,{"b":null},[]],"c":{},"d":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_compact(*v), R"({"a":[1,{"b":null},[]],"c":{},"d":"x"})");
  EXPECT_EQ(json::to_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    },\n    []\n  ],\n  \"c\": {},\n "
            " \"d\": \"x\"\n}");
}

// A record shaped like a ledger line, read from text.
const json::RecordSpec kEvent{"LedgerEvent",
                              {{"seq", json::FieldType::U64},
                               {"kind", json::FieldType::String},
                               {"payload", json::FieldType::Any},
                               {"parent_sha", json::FieldType::OptionalString}}};

// Same folding as parse_error, for record decoding.
std::string decode_error(std::string_view text, const json::RecordSpec& spec) {
  auto r = json::decode_record_text(text, spec);
  return r ? "<ok>" : r.error().text();
}

// In object form the output follows spec order, not text order. Keys outside the spec are dropped,
// and an absent optional field is left out. In array form elements bind to the spec fields by
// position, and a null Any payload is kept.
TEST(JsonRecordText, DecodesObjectAndArrayForms) {
  auto a = json::decode_record_text(
      R"({"kind":"K","seq":1,"payload":{"x":[1]},"extra":[{"deep":1}]})", kEvent);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(json::to_compact(*a), R"({"seq":1,"kind":"K","payload":{"x":[1]}})");
  auto b = json::decode_record_text(R"([2, "K", null, "abc"])", kEvent);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(json::to_compact(*b), R"({"seq":2,"kind":"K","payload":null,"parent_sha":"abc"})");
}

// Positions point at the last character of the offending value. In {"seq":-1} the 1 is at column
// 9, and "missing field" lands on the closing brace at column 20. An array with five elements
// fails as trailing characters at the fifth element, column 18, where decode_record_value below
// gives a length message instead.
TEST(JsonRecordText, ReasonsWithPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"seq":1,"kind":"K"})", "missing field `payload` at line 1 column 20"},
      {R"({"seq":1,"seq":2})", "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":-0})", "invalid value: integer `-0`, expected u64 at line 1 column 9"},
      {R"({"seq":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {R"({"seq":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"seq":1,"kind":[1]})", "invalid type: sequence, expected a string at line 1 column 16"},
      {R"({"seq":1,"kind":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"seq":1,"kind":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"("event")",
       "invalid type: string \"event\", expected struct LedgerEvent at line 1 column 7"},
      {R"(7)", "invalid type: integer `7`, expected struct LedgerEvent at line 1 column 1"},
      {R"([1,"K"])",
       "invalid length 2, expected struct LedgerEvent with 4 elements at line 1 column 7"},
      {R"([1,"K",null,null,5])", "trailing characters at line 1 column 18"},
      {R"({"seq":1,"kind":"K","payload":1} x)", "trailing characters at line 1 column 34"},
      {R"({"seq":1,"kind":"K","payload":1,"other":[1,})", "expected value at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text, kEvent), c.error) << c.text;
}

// Keys outside the spec are skipped without counting depth, so 500 nested arrays pass.
TEST(JsonRecordText, SkippedValuesHaveNoDepthLimitButPayloadsDo) {
  std::string deep_extra = R"({"seq":1,"kind":"K","payload":1,"x":)" + std::string(500, '[') +
                           std::string(500, ']') + "}";
  EXPECT_EQ(decode_error(deep_extra, kEvent), "<ok>");
  // The record is one level; its payload may add 126 more.
  std::string ok =
      R"({"seq":1,"kind":"K","payload":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(decode_error(ok, kEvent), "<ok>");
  // The prefix {"seq":1,"kind":"K","payload": is 30 characters long. The record object is the
  // first level, so the 127th payload bracket fails at column 30 + 127 = 157.
  std::string deep =
      R"({"seq":1,"kind":"K","payload":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(decode_error(deep, kEvent),
            "recursion limit exceeded at line 1 column " + std::to_string(30 + 127));
}

const json::RecordSpec kLockLike{"BedrockLock",
                                 {{"soul_id", json::FieldType::String},
                                  {"sections", json::FieldType::StringMap},
                                  {"version", json::FieldType::U32},
                                  {"prior", json::FieldType::OptionalString}}};

// Applies the same field rules to a parsed Value. Extra keys are dropped, and a null optional is
// left out of the output. u32 refuses 4294967296, which is 2^32. -0 is refused because the parser
// keeps it signed. Too many array elements give a length message rather than trailing characters,
// and a string in the message is shown escaped.
TEST(JsonRecordValue, ReasonsWithoutPositions) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"soul_id":"s","sections":{"1":"a"},"version":1,"x":true})",
       R"({"soul_id":"s","sections":{"1":"a"},"version":1})"},
      {R"({"soul_id":"s","sections":{},"version":1,"prior":null})",
       R"({"soul_id":"s","sections":{},"version":1})"},
      {R"({"soul_id":"s","sections":{}})", "missing field `version`"},
      {R"({"soul_id":"s","sections":{},"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"soul_id":"s","sections":{},"version":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"soul_id":"s","sections":{},"version":-0})",
       "invalid value: integer `-0`, expected u32"},
      {R"({"soul_id":"s","sections":{},"version":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"soul_id":"s","sections":[],"version":1})", "invalid type: sequence, expected a map"},
      {R"({"soul_id":"s","sections":{"1":2},"version":1})",
       "invalid type: integer `2`, expected a string"},
      {R"({"soul_id":"s","sections":{},"version":true})",
       "invalid type: boolean `true`, expected u32"},
      {R"(["s",{},1,null,5])", "invalid length 5, expected fewer elements in array"},
      {R"(["s",{}])", "invalid length 2, expected struct BedrockLock with 4 elements"},
      {R"("x\ny")", "invalid type: string \"x\\ny\", expected struct BedrockLock"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = json::decode_record_value(*v, kLockLike);
    EXPECT_EQ(r ? json::to_compact(*r) : r.error().text(), c.result) << c.text;
  }
}

// The third spec argument rejects unknown keys. Two expected names are joined with "or", and three
// or more are listed after "one of".
TEST(JsonRecordValue, DenyUnknownFieldsNamesTheExpectedOnes) {
  json::RecordSpec spec{"Exemplar",
                        {{"context", json::FieldType::String}, {"output", json::FieldType::String}},
                        true};
  auto v = json::parse(R"({"context":"a","output":"b","extra":1})");
  auto r = json::decode_record_value(*v, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown field `extra`, expected `context` or `output`");
  json::RecordSpec three{"Identity",
                         {{"a", json::FieldType::String},
                          {"b", json::FieldType::String},
                          {"c", json::FieldType::String}},
                         true};
  // In text form the error sits at column 5, the closing quote of the unknown key.
  auto w = json::decode_record_text(R"({"zz":1})", three);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(),
            "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 5");
}

}  // namespace

namespace {

// The string scanner works in blocks; every stop byte must be found at every offset.
TEST(JsonRead, StringScanFindsStopBytesAtEveryOffset) {
  // Each stop byte (an escape, a control byte or a bad UTF-8 lead) is tried at every offset of a
  // 40-byte body.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string body(40, 'a');
    std::string escaped = body.substr(0, at) + "\\n" + body.substr(at);
    auto v = json::parse("\"" + escaped + "\"");
    ASSERT_TRUE(v) << at;
    EXPECT_EQ(v->get<std::string>(), body.substr(0, at) + "\n" + body.substr(at));
    // The opening quote is column 1, so the control byte at index at is reported at column at + 2.
    std::string with_control = "\"" + body.substr(0, at) + '\x1f' + body.substr(at) + "\"";
    EXPECT_EQ(parse_error(with_control),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    // A truncated UTF-8 sequence is reported at column 43 wherever it sits. That is the closing
    // quote of the 43-character literal, so UTF-8 is judged only once the string has been scanned
    // to its end.
    std::string invalid = "\"" + body.substr(0, at) + "\xc3" + body.substr(at) + "\"";
    EXPECT_EQ(parse_error(invalid), "invalid unicode code point at line 1 column 43");
    std::string valid = "\"" + body.substr(0, at) + "\xc3\xa9" + body.substr(at) + "\"";
    EXPECT_TRUE(json::parse(valid).has_value());
  }
}

}  // namespace
