/*
 * Checks the SHA-256 hex helpers, the key order used for canonical JSON, and canonicalization with
 * payload hashing over compact canonical text.
 */
#include "kvr_core/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hash = kvr_core::hash;
namespace json = kvr_core::json;

namespace {

// Both helpers return 64 lowercase hex characters, and empty input is allowed.
TEST(Hash, Sha256OfBytes) {
  EXPECT_EQ(hash::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash::sha256_bytes_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Keys that are canonical array indices come first in numeric order, up to 4294967294. Then "",
// "01" and "4294967295", which are not indices, follow as plain text. Plain text compares by
// UTF-16 code units, so a four-byte UTF-8 key sorts before the three-byte one.
TEST(Hash, KeyOrderWorkedExample) {
  std::vector<std::string> keys = {"b",
                                   "10",
                                   "a",
                                   "2",
                                   "A",
                                   "01",
                                   "",
                                   "4294967295",
                                   "ab",
                                   "4294967294",
                                   "\xF0\x9F\x98\x80",
                                   "\xEF\xBD\x9A"};
  std::sort(keys.begin(), keys.end(),
            [](const auto& x, const auto& y) { return hash::node_object_key_cmp(x, y) < 0; });
  std::vector<std::string> expected = {"2",
                                       "10",
                                       "4294967294",
                                       "",
                                       "01",
                                       "4294967295",
                                       "A",
                                       "a",
                                       "ab",
                                       "b",
                                       "\xF0\x9F\x98\x80",
                                       "\xEF\xBD\x9A"};
  EXPECT_EQ(keys, expected);
}

// "0" is an index but "00" is not, so "0" sorts first. "18446744073709551616" is too big to be an
// index, so it compares with "2a" as text.
TEST(Hash, KeyOrderPairs) {
  struct Case {
    const char* a;
    const char* b;
  } less[] = {
      {"9", "10"},
      {"4294967294", "01"},
      {"09", "9a"},
      {"0", "00"},
      {"a", "ab"},
      {"B", "a"},
      {"\xC3\xA9", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80", "\xEE\x80\x80"},
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80"},
      {"18446744073709551616", "2a"},
  };
  for (const auto& c : less) {
    EXPECT_LT(hash::node_object_key_cmp(c.a, c.b), 0) << c.a << " < " << c.b;
    EXPECT_GT(hash::node_object_key_cmp(c.b, c.a), 0) << c.b << " > " << c.a;
  }
  // Equal keys compare as 0.
  EXPECT_EQ(hash::node_object_key_cmp("x", "x"), 0);
}

TEST(Hash, CanonicalCompactText) {
  auto v = json::parse(R"({"b": 1, "a": [true, null, "/"], "10": {"z": 1.0, "y": -2}})");
  ASSERT_TRUE(v);
  // Sorts keys at every depth by the order above and keeps array order and number spelling such as
  // 1.0.
  auto c = hash::canonicalize(*v);
  EXPECT_EQ(json::to_compact(c), R"({"10":{"y":-2,"z":1.0},"a":[true,null,"/"],"b":1})");
  EXPECT_EQ(json::to_compact(*v),
            R"({"b":1,"a":[true,null,"/"],"10":{"z":1.0,"y":-2}})");  // argument untouched
  // Canonicalizing twice gives the same value.
  EXPECT_EQ(hash::canonicalize(c), c);
  EXPECT_EQ(hash::hash_payload(*v),
            hash::sha256_hex(R"({"10":{"y":-2,"z":1.0},"a":[true,null,"/"],"b":1})"));
}

TEST(Hash, PayloadHashIdentities) {
  EXPECT_EQ(hash::hash_payload(json::Value::object()), hash::sha256_hex("{}"));
  EXPECT_EQ(hash::hash_payload(json::Value::array()), hash::sha256_hex("[]"));
  EXPECT_EQ(hash::hash_payload(json::Value("")), hash::sha256_hex("\"\""));
  EXPECT_EQ(hash::hash_payload(json::Value("a\nb")), hash::sha256_hex("\"a\\nb\""));
  EXPECT_EQ(hash::hash_payload(*json::parse(R"({"x":1,"y":2})")),
            hash::hash_payload(*json::parse(R"({"y":2,"x":1})")));
  EXPECT_NE(hash::hash_payload(*json::parse("[1,2]")), hash::hash_payload(*json::parse("[2,1]")));
  // 1 and 1.0 have different compact text, so their hashes differ.
  EXPECT_NE(hash::hash_payload(*json::parse("1")), hash::hash_payload(*json::parse("1.0")));
}

}  // namespace
