// The JSON reader, both writers and the canonical hash on arbitrary bytes.
//
// Invariants:
//   * a refusal is a Json error whose text ends in " at line L column C", L >= 1;
//   * an accepted value written compact reads back and writes the same text again, and
//     the pretty form reads back to the same compact text;
//   * canonical form is idempotent, every object in it is strictly ordered by the key
//     order, and hash_payload is the digest of its compact text, stable across re-reading;
//   * reading is a pure function of the bytes (a second read gives the same outcome).
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"

namespace {

namespace json = kvr_core::json;
namespace hash = kvr_core::hash;

void check_error_position(const kvr_core::KvrError& e, std::string_view input) {
  KVR_FUZZ_CHECK(e.kind() == kvr_core::KvrError::Kind::Json, e.text());
  const std::string& t = e.text();
  auto at = t.rfind(" at line ");
  KVR_FUZZ_CHECK(at != std::string::npos && at > 0, t);
  unsigned long line = 0, column = 0;
  KVR_FUZZ_CHECK(std::sscanf(t.c_str() + at, " at line %lu column %lu", &line, &column) == 2, t);
  KVR_FUZZ_CHECK(line >= 1, t);
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  KVR_FUZZ_CHECK(line <= lines, t);
  KVR_FUZZ_CHECK(column <= input.size(), t);
}

// Every object of a canonical value is strictly ordered by node_object_key_cmp.
void check_canonical_order(const json::Value& v) {
  if (v.is_object()) {
    const std::string* previous = nullptr;
    for (const auto& [key, child] : v.items()) {
      if (previous)
        KVR_FUZZ_CHECK(hash::node_object_key_cmp(*previous, key) < 0, *previous + " / " + key);
      previous = &key;
      check_canonical_order(child);
    }
  } else if (v.is_array()) {
    for (const auto& child : v) check_canonical_order(child);
  }
}

// Order properties on keys taken from the value (antisymmetry, reflexivity, and
// transitivity over neighbours).
void check_key_order(const json::Value& v) {
  if (!v.is_object()) return;
  std::vector<std::string> keys;
  for (const auto& [key, child] : v.items()) {
    keys.push_back(key);
    if (keys.size() > 64) break;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    KVR_FUZZ_CHECK(hash::node_object_key_cmp(keys[i], keys[i]) == 0, keys[i]);
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      int ab = hash::node_object_key_cmp(keys[i], keys[j]);
      int ba = hash::node_object_key_cmp(keys[j], keys[i]);
      KVR_FUZZ_CHECK(ab != 0, keys[i] + " == " + keys[j]);  // distinct keys never tie
      KVR_FUZZ_CHECK((ab < 0) == (ba > 0), keys[i] + " / " + keys[j]);
      for (std::size_t k = j + 1; k < keys.size() && k < j + 4; ++k) {
        int bc = hash::node_object_key_cmp(keys[j], keys[k]);
        int ac = hash::node_object_key_cmp(keys[i], keys[k]);
        if (ab < 0 && bc < 0) KVR_FUZZ_CHECK(ac < 0, keys[i] + " < " + keys[j] + " < " + keys[k]);
        if (ab > 0 && bc > 0) KVR_FUZZ_CHECK(ac > 0, keys[i] + " > " + keys[j] + " > " + keys[k]);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = kvr_fuzz::as_text(data, size);
  auto parsed = json::parse(input);
  auto again = json::parse(input);
  KVR_FUZZ_CHECK(parsed.has_value() == again.has_value(), input);
  if (!parsed) {
    check_error_position(parsed.error(), input);
    KVR_FUZZ_CHECK(parsed.error().text() == again.error().text(), parsed.error().text());
    return 0;
  }
  const json::Value& value = *parsed;

  const std::string compact = json::to_compact(value);
  KVR_FUZZ_CHECK(compact == json::to_compact(*again), compact);
  auto reread = json::parse(compact);
  KVR_FUZZ_CHECK(reread.has_value(), compact + " -> " + reread.error().text());
  KVR_FUZZ_CHECK(json::to_compact(*reread) == compact, compact);

  const std::string pretty = json::to_pretty(value);
  auto from_pretty = json::parse(pretty);
  KVR_FUZZ_CHECK(from_pretty.has_value(), pretty);
  KVR_FUZZ_CHECK(json::to_compact(*from_pretty) == compact, pretty);

  const json::Value canonical = hash::canonicalize(value);
  KVR_FUZZ_CHECK(json::to_compact(value) == compact, "canonicalize changed its argument");
  check_canonical_order(canonical);
  const std::string canonical_text = json::to_compact(canonical);
  KVR_FUZZ_CHECK(json::to_compact(hash::canonicalize(canonical)) == canonical_text, canonical_text);

  const std::string digest = hash::hash_payload(value);
  KVR_FUZZ_CHECK(digest.size() == 64, digest);
  KVR_FUZZ_CHECK(digest == hash::sha256_hex(canonical_text), canonical_text);
  KVR_FUZZ_CHECK(digest == hash::hash_payload(*reread), compact);
  KVR_FUZZ_CHECK(digest == hash::hash_payload(canonical), canonical_text);
  KVR_FUZZ_CHECK(hash::sha256_bytes_hex(input) == hash::sha256_hex(input), input);

  check_key_order(value);
  return 0;
}
