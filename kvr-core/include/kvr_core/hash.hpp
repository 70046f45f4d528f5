// The one definition of every hash in the system: raw bytes are hashed as they are;
// records by the canonical payload hash (keys ordered by node_object_key_cmp at every
// depth, compact JSON, SHA-256). Digest text is 64 lower-case hex characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kvr_core/json.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/result.hpp"

struct evp_md_ctx_st;

namespace kvr_core::hash {

// A streaming SHA-256: feed bytes in any number of pieces, then take the digest text;
// finish_hex leaves the hasher ready for the next text. Making one when memory has run
// out throws std::bad_alloc, as any allocation does.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string finish_hex();
  // Forgets what was fed since the last digest.
  void reset();

 private:
  evp_md_ctx_st* ctx_;
};

std::string sha256_hex(std::string_view bytes);
// Same digest; the form plugin code uses for file contents.
std::string sha256_bytes_hex(std::string_view bytes);
// The digest of a regular file's bytes, read in pieces (os::read_file's refusals).
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The digest of the rest of an open file, read in the same pieces.
Result<std::string> sha256_file_hex(const os::File& file);

// Total order on object keys: array-index keys ("0".."4294967294", canonical decimal)
// first by value, then every other key by UTF-16 code units. Returns <0, 0, >0.
int node_object_key_cmp(std::string_view a, std::string_view b);

// The value with the keys of every object, at every depth, in node_object_key_cmp order.
json::Value canonicalize(const json::Value& value);
// json::to_compact(canonicalize(value)), written directly.
std::string canonical_json(const json::Value& value);
// The canonical payload hash: sha256_hex of canonical_json(value).
std::string hash_payload(const json::Value& value);

}  // namespace kvr_core::hash
