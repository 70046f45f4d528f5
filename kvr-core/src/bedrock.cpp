#include "kvr_core/bedrock.hpp"

#include <array>

#include "kvr_core/hash.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::bedrock {

namespace {

// The bedrock sections, in the order in which they are built and written.
constexpr std::array<std::string_view, 4> BEDROCK_SECTIONS = {"1", "2", "6", "9"};

std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(text::trim(*value)) : std::string();
}

const json::RecordSpec& lock_spec() {
  static const json::RecordSpec SPEC{
      "BedrockLock",
      {
          {"soul_id", json::FieldType::String},
          {"schema", json::FieldType::String},
          {"bedrock_hash", json::FieldType::String},
          {"identity_hash", json::FieldType::String},
          {"sections", json::FieldType::StringMap},
          {"version", json::FieldType::U32},
          {"prior_bedrock_hash", json::FieldType::OptionalString},
      },
  };
  return SPEC;
}

// The canonical payload hash of each bedrock section of a payload's "sections" object.
std::map<std::string, std::string> hashes_of_sections(const json::Value& sections) {
  std::map<std::string, std::string> hashes;
  for (std::string_view key : BEDROCK_SECTIONS) {
    const std::string k(key);
    hashes.emplace(k, hash::hash_payload(sections.at(k)));
  }
  return hashes;
}

}  // namespace

json::Value identity_frontmatter(const soul::SoulDocument& doc) {
  json::Value identity = json::Value::object();
  json::push_entry(identity, "name", std::string(text::trim(doc.name)));
  json::push_entry(identity, "pronouns", trimmed(doc.pronouns));
  json::push_entry(identity, "naming_lineage", trimmed(doc.naming_lineage));
  return identity;
}

json::Value bedrock_payload(const soul::SoulDocument& doc) {
  json::Value sections = json::Value::object();
  for (std::string_view key : BEDROCK_SECTIONS)
    json::push_entry(sections, std::string(key), soul::section_or_empty(doc, key));
  json::Value payload = json::Value::object();
  json::push_entry(payload, "schema", std::string(SOUL_SCHEMA));
  json::push_entry(payload, "identity_frontmatter", identity_frontmatter(doc));
  json::push_entry(payload, "sections", std::move(sections));
  return payload;
}

std::string compute_bedrock_hash(const soul::SoulDocument& doc) {
  return hash::hash_payload(bedrock_payload(doc));
}

std::string compute_soul_id(const soul::SoulDocument& doc) {
  return "soul_" + compute_bedrock_hash(doc).substr(0, 12);
}

std::map<std::string, std::string> section_hashes(const soul::SoulDocument& doc) {
  return hashes_of_sections(bedrock_payload(doc).at("sections"));
}

BedrockLock build_bedrock_lock(const soul::SoulDocument& doc, std::string_view soul_id) {
  const json::Value payload = bedrock_payload(doc);
  BedrockLock lock;
  lock.soul_id = std::string(soul_id);
  lock.schema = std::string(SOUL_SCHEMA);
  lock.bedrock_hash = hash::hash_payload(payload);
  lock.identity_hash = hash::hash_payload(payload.at("identity_frontmatter"));
  lock.sections = hashes_of_sections(payload.at("sections"));
  lock.version = 1;
  return lock;
}

std::string lock_to_pretty_json(const BedrockLock& lock) {
  json::Value sections = json::Value::object();
  for (std::string_view key : BEDROCK_SECTIONS) {
    auto it = lock.sections.find(std::string(key));
    if (it != lock.sections.end()) json::push_entry(sections, it->first, it->second);
  }
  json::Value object = json::Value::object();
  json::push_entry(object, "soul_id", lock.soul_id);
  json::push_entry(object, "schema", lock.schema);
  json::push_entry(object, "bedrock_hash", lock.bedrock_hash);
  json::push_entry(object, "identity_hash", lock.identity_hash);
  json::push_entry(object, "sections", std::move(sections));
  json::push_entry(object, "version", lock.version);
  if (lock.prior_bedrock_hash) json::push_entry(object, "prior_bedrock_hash", *lock.prior_bedrock_hash);
  return json::to_pretty(object) + "\n";
}

Result<BedrockLock> lock_from_json(const json::Value& value) {
  KVR_ASSIGN(const json::Value record, json::decode_record_value(value, lock_spec()));
  BedrockLock lock;
  lock.soul_id = record.at("soul_id").get<std::string>();
  lock.schema = record.at("schema").get<std::string>();
  lock.bedrock_hash = record.at("bedrock_hash").get<std::string>();
  lock.identity_hash = record.at("identity_hash").get<std::string>();
  for (const auto& [key, hash] : record.at("sections").items())
    lock.sections.insert_or_assign(key, hash.get<std::string>());
  lock.version = record.at("version").get<std::uint32_t>();
  if (auto it = record.find("prior_bedrock_hash"); it != record.end())
    lock.prior_bedrock_hash = it->get<std::string>();
  return lock;
}

}  // namespace kvr_core::bedrock
