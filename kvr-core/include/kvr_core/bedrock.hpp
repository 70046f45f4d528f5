// The bedrock of a soul (name, pronouns, naming lineage; sections 1, 2, 6 and 9) turned
// into the hashes that seal it: the bedrock payload and its hash, the soul id, and the
// BedrockLock record with its bedrock.lock.json text and reader. Nothing outside the
// bedrock takes part in any value here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_core/json.hpp"
#include "kvr_core/result.hpp"
#include "kvr_core/soul.hpp"

namespace kvr_core::bedrock {

// The soul schema identifier of soul.md, its lock, the genesis payload and the receipt.
inline constexpr std::string_view SOUL_SCHEMA = "quorvane.soul.v0";

// The record of bedrock.lock.json.
struct BedrockLock {
  std::string soul_id;
  std::string schema;
  std::string bedrock_hash;
  std::string identity_hash;
  std::map<std::string, std::string> sections;  // section key -> section hash, byte order
  std::uint32_t version = 0;
  std::optional<std::string> prior_bedrock_hash;
};

// {"name", "pronouns", "naming_lineage"}: trimmed strings, "" when absent.
json::Value identity_frontmatter(const soul::SoulDocument& doc);
// {"schema", "identity_frontmatter", "sections": {"1", "2", "6", "9"}}.
json::Value bedrock_payload(const soul::SoulDocument& doc);
// Canonical payload hash of the bedrock payload.
std::string compute_bedrock_hash(const soul::SoulDocument& doc);
// "soul_" + the first 12 characters of the bedrock hash.
std::string compute_soul_id(const soul::SoulDocument& doc);
// The soul id a bedrock hash gives (compute_soul_id's rule), for a caller that already
// holds the hash.
std::string soul_id_of_bedrock_hash(std::string_view bedrock_hash);
// Keys "1", "2", "6", "9" -> canonical payload hash of that section's JSON string.
std::map<std::string, std::string> section_hashes(const soul::SoulDocument& doc);
// A lock of version 1 with the constant schema; soul_id is taken as given.
BedrockLock build_bedrock_lock(const soul::SoulDocument& doc, std::string_view soul_id);
// The exact bytes of bedrock.lock.json (13 lines for a lock the program builds).
std::string lock_to_pretty_json(const BedrockLock& lock);
// Reads a lock from a JSON value: unknown keys skipped, prior_bedrock_hash null or
// absent, version a u32. Errors are Json with a one-line reader text and no position
// ("missing field `version`", "invalid type: ..., expected u32").
Result<BedrockLock> lock_from_json(const json::Value& value);

}  // namespace kvr_core::bedrock
