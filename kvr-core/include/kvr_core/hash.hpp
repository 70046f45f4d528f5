// The one definition of every hash in the system: raw bytes are hashed as they are;
// records by the canonical payload hash (keys ordered by node_object_key_cmp at every
// depth, compact JSON, SHA-256). Digest text is 64 lower-case hex characters.
#pragma once

#include <string>
#include <string_view>

#include "kvr_core/json.hpp"

namespace kvr_core::hash {

std::string sha256_hex(std::string_view bytes);
// Same digest; the form plugin code uses for file contents.
std::string sha256_bytes_hex(std::string_view bytes);

// Total order on object keys: array-index keys ("0".."4294967294", canonical decimal)
// first by value, then every other key by UTF-16 code units. Returns <0, 0, >0.
int node_object_key_cmp(std::string_view a, std::string_view b);

// The value with the keys of every object, at every depth, in node_object_key_cmp order.
json::Value canonicalize(const json::Value& value);
// The canonical payload hash: sha256_hex of the compact JSON of canonicalize(value).
std::string hash_payload(const json::Value& value);

}  // namespace kvr_core::hash
