#include "kvr_core/bedrock.hpp"

// Placeholder bodies so that dependants can build against the interface.
namespace kvr_core::bedrock {

json::Value identity_frontmatter(const soul::SoulDocument&) { return json::Value::object(); }
json::Value bedrock_payload(const soul::SoulDocument&) { return json::Value::object(); }
std::string compute_bedrock_hash(const soul::SoulDocument&) { return {}; }
std::string compute_soul_id(const soul::SoulDocument&) { return {}; }
std::map<std::string, std::string> section_hashes(const soul::SoulDocument&) { return {}; }
BedrockLock build_bedrock_lock(const soul::SoulDocument&, std::string_view soul_id) {
  BedrockLock lock;
  lock.soul_id = std::string(soul_id);
  return lock;
}
std::string lock_to_pretty_json(const BedrockLock&) { return {}; }
Result<BedrockLock> lock_from_json(const json::Value&) {
  return fail(KvrError::json("lock reader not built yet"));
}

}  // namespace kvr_core::bedrock
