#include "kvr_core/hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvr_core::hash {

namespace {

std::string hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int k = 0; k < len; ++k) {
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 0xF];
  }
  return out;
}

// An array-index key is canonical decimal below 2^32 - 1; returns its value or -1.
std::int64_t array_index(std::string_view key) {
  if (key.empty() || key.size() > 10) return -1;
  if (key[0] == '0' && key.size() > 1) return -1;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v < 4294967295ull ? static_cast<std::int64_t>(v) : -1;
}

// Compares two UTF-8 texts by UTF-16 code units. Byte order equals code-point order,
// which differs from UTF-16 order only where a supplementary character (4-byte UTF-8,
// surrogate pair in UTF-16) meets one from U+E000 to U+FFFF (lead byte EE or EF).
int utf16_cmp(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  if (k == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  // Back up to the first byte of the character that differs.
  std::size_t start = k;
  while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
  auto ca = static_cast<unsigned char>(a[start]);
  auto cb = static_cast<unsigned char>(b[start]);
  bool a_supp = ca >= 0xF0, b_supp = cb >= 0xF0;
  bool a_high_bmp = ca == 0xEE || ca == 0xEF, b_high_bmp = cb == 0xEE || cb == 0xEF;
  if (a_supp && b_high_bmp) return -1;
  if (b_supp && a_high_bmp) return 1;
  return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]) ? -1 : 1;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

std::string sha256_bytes_hex(std::string_view bytes) { return sha256_hex(bytes); }

int node_object_key_cmp(std::string_view a, std::string_view b) {
  std::int64_t ia = array_index(a), ib = array_index(b);
  if (ia >= 0 && ib >= 0) return ia < ib ? -1 : ia > ib ? 1 : 0;
  if (ia >= 0) return -1;
  if (ib >= 0) return 1;
  return utf16_cmp(a, b);
}

json::Value canonicalize(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    auto& arr = out.get_ref<json::Value::array_t&>();
    arr.reserve(value.size());
    for (const auto& item : value) arr.push_back(canonicalize(item));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& obj = value.get_ref<const json::Value::object_t&>();
  std::vector<const json::Value::object_t::value_type*> entries;
  entries.reserve(obj.size());
  for (const auto& entry : obj) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](auto* x, auto* y) { return node_object_key_cmp(x->first, y->first) < 0; });
  json::Value out = json::Value::object();
  auto& dst = out.get_ref<json::Value::object_t&>();
  dst.reserve(entries.size());
  for (auto* entry : entries) dst.emplace_back(entry->first, canonicalize(entry->second));
  return out;
}

std::string hash_payload(const json::Value& value) {
  return sha256_hex(json::to_compact(canonicalize(value)));
}

}  // namespace kvr_core::hash
