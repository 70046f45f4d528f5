// Hostile input against every reader of outside input: huge objects, nesting at and past
// the limit, numbers past 64 bits, broken surrogate escapes. Each must end in a clear
// answer quickly; big inputs are generated here rather than committed.
#include <gtest/gtest.h>

#include <string>

#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"

namespace json = kvr_core::json;
namespace hash = kvr_core::hash;

namespace {

std::string error_of(const kvr_core::Result<json::Value>& r) { return r ? "<ok>" : r.error().text(); }

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nested_objects(int levels) {
  std::string s;
  for (int k = 0; k < levels; ++k) s += "{\"a\":";
  s += "1";
  s += std::string(levels, '}');
  return s;
}

// {"k0":0,"k1":1,...}; with same_key every entry is "k".
std::string wide_object(int keys, bool same_key) {
  std::string s = "{";
  for (int k = 0; k < keys; ++k) {
    if (k) s += ',';
    s += same_key ? "\"k\"" : "\"k" + std::to_string(k) + "\"";
    s += ':';
    s += std::to_string(k);
  }
  return s + "}";
}

TEST(HostileJson, HundredThousandDistinctKeysReadAndHash) {
  auto r = json::parse(wide_object(100000, false));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->size(), 100000u);
  auto canonical = hash::canonicalize(*r);
  ASSERT_EQ(canonical.size(), 100000u);
  // "k0" < "k1" < "k10" < "k100" ... by code units.
  EXPECT_EQ(canonical.begin().key(), "k0");
  EXPECT_EQ(hash::hash_payload(*r), hash::hash_payload(canonical));
}

TEST(HostileJson, HundredThousandRepeatsOfOneKeyKeepTheLast) {
  auto r = json::parse(wide_object(100000, true));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(json::to_compact(*r), "{\"k\":99999}");
}

TEST(HostileJson, NestingLimitAtEveryReader) {
  EXPECT_TRUE(json::parse(nested_arrays(127)).has_value());
  EXPECT_TRUE(json::parse(nested_objects(127)).has_value());
  EXPECT_EQ(error_of(json::parse(nested_arrays(128))), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(json::parse(nested_objects(128))).substr(0, 24), "recursion limit exceeded");
  // Far past the limit: refused, not a stack overflow.
  EXPECT_EQ(error_of(json::parse(nested_arrays(1000000))).substr(0, 24), "recursion limit exceeded");
  EXPECT_EQ(error_of(json::parse(std::string(1000000, '['))).substr(0, 24), "recursion limit exceeded");
}

TEST(HostileJson, NumbersBeyondSixtyFourBits) {
  struct Case { const char* text; const char* compact; } cases[] = {
      {"18446744073709551615", "18446744073709551615"},   // u64 max stays an integer
      {"18446744073709551616", "1.8446744073709552e+19"},  // one more becomes a float
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
    EXPECT_EQ(json::to_compact(*r), c.compact) << c.text;
  }
  EXPECT_EQ(error_of(json::parse("1e400")), "number out of range at line 1 column 5");
  EXPECT_EQ(error_of(json::parse("-1e400")), "number out of range at line 1 column 6");
  // A very long digit string is read in one pass and refused or accepted, never stuck.
  auto long_digits = json::parse(std::string(100000, '7'));
  EXPECT_TRUE(long_digits.has_value() || !error_of(long_digits).empty());
  // Sixty-four-bit overflow must not leak into u64 fields of records.
  static const json::RecordSpec spec{"R", {{"n", json::FieldType::U64}, {"m", json::FieldType::U32}}};
  const std::string too_big = error_of(json::decode_record_text("{\"n\":18446744073709551616,\"m\":1}", spec));
  EXPECT_EQ(too_big.substr(0, 28), "invalid type: floating point") << too_big;
  EXPECT_NE(too_big.find("expected u64 at line 1 column "), std::string::npos) << too_big;
  const std::string too_wide = error_of(json::decode_record_text("{\"n\":1,\"m\":4294967296}", spec));
  EXPECT_EQ(too_wide.substr(0, 49), "invalid value: integer `4294967296`, expected u32") << too_wide;
}

TEST(HostileJson, LoneSurrogateEscapesAreRefused) {
  struct Case { const char* text; const char* error; } cases[] = {
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udfff\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"{\"\\udc00\":1}", "lone leading surrogate in hex escape at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(json::parse(c.text)), c.error) << c.text;
  auto pair = json::parse("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->get<std::string>(), "\xF0\x9F\x98\x80");
  // Raw surrogate code points written in UTF-8 are not text either.
  EXPECT_EQ(error_of(json::parse("\"\xED\xA0\x80\"")).substr(0, 26), "invalid unicode code point");
}

}  // namespace
