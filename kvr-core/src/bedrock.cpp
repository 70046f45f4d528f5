#include "kvr_core/bedrock.hpp"

#include <array>

#include "kvr_core/hash.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::bedrock {

namespace {

// The bedrock sections, in the order in which they are built and written.
constexpr std::array<std::string_view, 4> BEDROCK_SECTIONS = {"1", "2", "6", "9"};

std::string trimmed(const std::optional<std::string_view>& value) {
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

// Room for every entry up front: ordered_json's entries have const keys, so a growing
// object copies (not moves) each value it already holds, section texts included.
json::Value object_of(std::size_t entries) {
  json::Value object = json::Value::object();
  object.get_ref<json::Value::object_t&>().reserve(entries);
  return object;
}

}  // namespace

json::Value identity_frontmatter(const soul::SoulDocument& doc) {
  json::Value identity = object_of(3);
  json::push_entry(identity, "name", std::string(text::trim(doc.name())));
  json::push_entry(identity, "pronouns", trimmed(doc.pronouns()));
  json::push_entry(identity, "naming_lineage", trimmed(doc.naming_lineage()));
  return identity;
}

json::Value bedrock_payload(const soul::SoulDocument& doc) {
  json::Value sections = object_of(BEDROCK_SECTIONS.size());
  for (std::string_view key : BEDROCK_SECTIONS)
    json::push_entry(sections, std::string(key), soul::section_or_empty(doc, key));
  json::Value payload = object_of(3);
  json::push_entry(payload, "schema", std::string(SOUL_SCHEMA));
  json::push_entry(payload, "identity_frontmatter", identity_frontmatter(doc));
  json::push_entry(payload, "sections", std::move(sections));
  return payload;
}

namespace {

// The hashes of a document's bedrock, computed from views of its texts: the canonical
// text of bedrock_payload(doc) is written in canonical key order (identity_frontmatter
// {name, naming_lineage, pronouns}, schema, sections {1, 2, 6, 9}) straight into the
// digests, piece by piece, so no text is held escaped; each section's JSON literal is
// written once and fed both to the bedrock digest and to its own section digest (the
// payload hash of a JSON string is the hash of its literal).
struct BedrockDigests {
  std::string bedrock_hash;
  std::string identity_hash;
  std::map<std::string, std::string> sections;
};

std::string_view trimmed_view(const std::optional<std::string_view>& value) {
  return value ? text::trim(*value) : std::string_view();
}

BedrockDigests bedrock_digests(const soul::SoulDocument& doc, bool with_sections) {
  hash::Sha256 bedrock;
  // The identity object goes to its own digest and, as the same bytes, into the bedrock's.
  hash::Sha256 identity;
  const auto both = [&](std::string_view bytes) {
    identity.update(bytes);
    bedrock.update(bytes);
  };
  bedrock.update("{\"identity_frontmatter\":");
  both("{\"name\":");
  json::stream_string_literal(text::trim(doc.name()), both);
  both(",\"naming_lineage\":");
  json::stream_string_literal(trimmed_view(doc.naming_lineage()), both);
  both(",\"pronouns\":");
  json::stream_string_literal(trimmed_view(doc.pronouns()), both);
  both("}");

  BedrockDigests out;
  out.identity_hash = identity.finish_hex();
  const auto to_bedrock = [&](std::string_view bytes) { bedrock.update(bytes); };
  bedrock.update(",\"schema\":");
  json::stream_string_literal(SOUL_SCHEMA, to_bedrock);
  bedrock.update(",\"sections\":{");
  for (std::size_t k = 0; k < BEDROCK_SECTIONS.size(); ++k) {
    const std::string_view key = BEDROCK_SECTIONS[k];
    if (k) bedrock.update(",");
    json::stream_string_literal(key, to_bedrock);
    bedrock.update(":");
    if (!with_sections) {
      json::stream_string_literal(soul::section_or_empty(doc, key), to_bedrock);
      continue;
    }
    hash::Sha256 section;
    json::stream_string_literal(soul::section_or_empty(doc, key), [&](std::string_view bytes) {
      section.update(bytes);
      bedrock.update(bytes);
    });
    out.sections.emplace(std::string(key), section.finish_hex());
  }
  bedrock.update("}}");
  out.bedrock_hash = bedrock.finish_hex();
  return out;
}

}  // namespace

std::string compute_bedrock_hash(const soul::SoulDocument& doc) {
  return bedrock_digests(doc, false).bedrock_hash;
}

std::string soul_id_of_bedrock_hash(std::string_view bedrock_hash) {
  return "soul_" + std::string(bedrock_hash.substr(0, 12));
}

std::string compute_soul_id(const soul::SoulDocument& doc) {
  return soul_id_of_bedrock_hash(compute_bedrock_hash(doc));
}

std::map<std::string, std::string> section_hashes(const soul::SoulDocument& doc) {
  return bedrock_digests(doc, true).sections;
}

BedrockLock build_bedrock_lock(const soul::SoulDocument& doc, std::string_view soul_id) {
  BedrockDigests digests = bedrock_digests(doc, true);
  BedrockLock lock;
  lock.soul_id = std::string(soul_id);
  lock.schema = std::string(SOUL_SCHEMA);
  lock.bedrock_hash = std::move(digests.bedrock_hash);
  lock.identity_hash = std::move(digests.identity_hash);
  lock.sections = std::move(digests.sections);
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
  if (lock.prior_bedrock_hash)
    json::push_entry(object, "prior_bedrock_hash", *lock.prior_bedrock_hash);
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
