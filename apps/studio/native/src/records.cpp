/*
 * Converts between the JSON exchanged with the shell and the studio's records. Author drafts are
 * decoded against three field specs, with the draft spec pointing at the identity and exemplar
 * specs, and are then copied field by field into an AuthorDraft. A draft is written back as
 * compact JSON by one template writer that serves two sinks: one builds the text and the other
 * only counts its bytes, so the text can be reserved at its exact length first. The remaining
 * functions build refusal records and render each outcome record as a JSON object, each of which
 * carries coreReal true.
 */
#include "kvr_studio/records.hpp"

#include <string>
#include <utility>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/version.hpp"

namespace kvr_studio_lib {

namespace json = kvr_core::json;
using json::FieldSpec;
using json::FieldType;
using json::RecordSpec;
using json::Value;

namespace {

const RecordSpec& identity_spec() {
  // Built once on first call and returned by reference, so draft_spec can keep this spec's address
  // for its identity field.
  static const RecordSpec SPEC{"AuthorIdentity",
                               {{"name", FieldType::String},
                                {"pronouns", FieldType::String},
                                {"namingLineage", FieldType::String},
                                {"role", FieldType::String}},
                               /*deny_unknown_fields=*/true,
                               /*accept_array_form=*/true};
  return SPEC;
}

const RecordSpec& exemplar_spec() {
  static const RecordSpec SPEC{"AuthorExemplar",
                               {{"context", FieldType::String}, {"output", FieldType::String}},
                               /*deny_unknown_fields=*/true,
                               /*accept_array_form=*/true};
  return SPEC;
}

const RecordSpec& draft_spec() {
  // Fields are listed in the same order write_draft_json writes them. The identity and exemplars
  // fields refer to the other two specs by address.
  static const RecordSpec SPEC{"AuthorDraft",
                               {{"identity", FieldType::Record, &identity_spec()},
                                {"relationship", FieldType::String},
                                {"axioms", FieldType::StringArray},
                                {"refusals", FieldType::StringArray},
                                {"exemplars", FieldType::RecordArray, &exemplar_spec()},
                                {"disciplines", FieldType::String},
                                {"signature", FieldType::String},
                                {"closure", FieldType::String}},
                               /*deny_unknown_fields=*/true,
                               /*accept_array_form=*/true};
  return SPEC;
}

std::vector<std::string> string_list(const Value& array) {
  std::vector<std::string> out;
  out.reserve(array.size());
  // Each item is read as a string; this holds because the decoder has already checked axioms and
  // refusals to be string arrays.
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

Value text_list(const std::vector<std::string>& items) {
  Value array = Value::array();
  for (const auto& item : items) array.push_back(item);
  return array;
}

Value optional_text(const std::optional<std::string>& text) {
  // An absent text becomes JSON null rather than an empty string or a missing key.
  return text ? Value(*text) : Value(nullptr);
}

void add(Value& object, const char* key, Value value) {
  json::push_entry(object, key, std::move(value));
}

// The draft's compact JSON, written to `out`: `out.raw` takes structural bytes and
// `out.literal` a text to be written as a string literal. One writer serves both the
// text itself and its length, which authoring needs without building the text.
template <class Out>
void write_draft_json(Out& out, const AuthorDraft& draft) {
  // A key is written as a string literal followed by a colon with no space, so the key name is
  // written as "name":.
  const auto key = [&out](std::string_view name) {
    out.literal(name);
    out.raw(":");
  };
  // Writes a JSON array of string literals separated by commas with no spaces. For example, the
  // list a, b becomes ["a","b"], and an empty list becomes [].
  const auto texts = [&out](const std::vector<std::string>& items) {
    out.raw("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.raw(",");
      out.literal(items[i]);
    }
    out.raw("]");
  };
  // Every key is written each time, in this fixed order, even when its list or text is empty; only
  // the values vary.
  out.raw("{");
  key("identity");
  out.raw("{");
  key("name");
  out.literal(draft.identity.name);
  out.raw(",");
  key("pronouns");
  out.literal(draft.identity.pronouns);
  out.raw(",");
  key("namingLineage");
  out.literal(draft.identity.naming_lineage);
  out.raw(",");
  key("role");
  out.literal(draft.identity.role);
  // Closes identity and writes the comma before relationship in one piece.
  out.raw("},");
  key("relationship");
  out.literal(draft.relationship);
  out.raw(",");
  key("axioms");
  texts(draft.axioms);
  out.raw(",");
  key("refusals");
  texts(draft.refusals);
  out.raw(",");
  key("exemplars");
  out.raw("[");
  // Each exemplar is an object with context first and then output, separated from the next
  // exemplar by a comma.
  for (std::size_t i = 0; i < draft.exemplars.size(); ++i) {
    if (i) out.raw(",");
    out.raw("{");
    key("context");
    out.literal(draft.exemplars[i].context);
    out.raw(",");
    key("output");
    out.literal(draft.exemplars[i].output);
    out.raw("}");
  }
  out.raw("],");
  key("disciplines");
  out.literal(draft.disciplines);
  out.raw(",");
  key("signature");
  out.literal(draft.signature);
  out.raw(",");
  key("closure");
  out.literal(draft.closure);
  out.raw("}");
}

struct DraftText {
  std::string text;
  void raw(std::string_view bytes) { text.append(bytes); }
  void literal(std::string_view value) { json::append_string_literal(text, value); }
};

// This must count exactly what DraftText appends. raw adds its piece's size, so raw("{") counts 1,
// and literal relies on string_literal_size matching append_string_literal.
struct DraftLength {
  std::size_t bytes = 0;
  void raw(std::string_view piece) { bytes += piece.size(); }
  void literal(std::string_view value) { bytes += json::string_literal_size(value); }
};

}  // namespace

kvr_core::Result<AuthorDraft> decode_author_draft(const Value& value) {
  // The decoder checks every shape and type; what it hands back is a normalised object
  // whose fields are all present and of the declared types.
  KVR_ASSIGN(Value record, json::decode_record_value(value, draft_spec()));
  AuthorDraft draft;
  // at() is used without checks because the decoded record holds every field, including identity's
  // four.
  const Value& identity = record.at("identity");
  draft.identity.name = identity.at("name").get<std::string>();
  draft.identity.pronouns = identity.at("pronouns").get<std::string>();
  draft.identity.naming_lineage = identity.at("namingLineage").get<std::string>();
  draft.identity.role = identity.at("role").get<std::string>();
  draft.relationship = record.at("relationship").get<std::string>();
  draft.axioms = string_list(record.at("axioms"));
  draft.refusals = string_list(record.at("refusals"));
  for (const auto& exemplar : record.at("exemplars")) {
    draft.exemplars.push_back(
        {exemplar.at("context").get<std::string>(), exemplar.at("output").get<std::string>()});
  }
  draft.disciplines = record.at("disciplines").get<std::string>();
  draft.signature = record.at("signature").get<std::string>();
  draft.closure = record.at("closure").get<std::string>();
  return draft;
}

std::string draft_compact_json(const AuthorDraft& draft) {
  // Sized up front from the same writer: the draft can be half a megabyte or far more.
  DraftText out;
  // A first pass with DraftLength gives the exact size, so the second pass appends without the
  // string having to grow and copy again.
  out.text.reserve(draft_compact_json_size(draft));
  write_draft_json(out, draft);
  return std::move(out.text);
}

std::size_t draft_compact_json_size(const AuthorDraft& draft) {
  DraftLength out;
  write_draft_json(out, draft);
  return out.bytes;
}

// Describes the core with fixed fields; only version and schema come from kvr_core constants, and
// the rest are literals.
std::string core_info_json() {
  Value info = Value::object();
  add(info, "name", "kvr-core");
  add(info, "version", std::string(kvr_core::VERSION));
  add(info, "schema", std::string(kvr_core::bedrock::SOUL_SCHEMA));
  add(info, "buildLabel", "desktop");
  add(info, "trustedInstaller", false);
  add(info, "coreReal", true);
  add(info, "claim", "KVR-sealed / hash-sealed — not a private-key signature");
  return json::to_compact(info);
}

SealOut seal_refusal(std::string message) {
  // Sets only the message; every other field, refused included, keeps its default.
  SealOut out;
  out.message = std::move(message);
  return out;
}

ExportOut export_refusal(std::string message) {
  ExportOut out;
  // Sets refused to true, while ok and cancelled keep their defaults.
  out.refused = true;
  out.message = std::move(message);
  return out;
}

CardOut card_refusal(std::string message) {
  CardOut out;
  out.refused = true;
  out.message = std::move(message);
  return out;
}

Value to_json(const AuthorOut& out) {
  Value v = Value::object();
  add(v, "ok", out.ok);
  add(v, "refused", out.refused);
  add(v, "message", out.message);
  add(v, "markdown", out.markdown);
  add(v, "errors", text_list(out.errors));
  add(v, "warnings", text_list(out.warnings));
  // The two previews are optional and become null when absent.
  add(v, "soulIdPreview", optional_text(out.soul_id_preview));
  add(v, "bedrockHashPreview", optional_text(out.bedrock_hash_preview));
  add(v, "coreReal", true);
  return v;
}

Value to_json(const SealOut& out) {
  Value v = Value::object();
  add(v, "ok", out.ok);
  add(v, "refused", out.refused);
  add(v, "message", out.message);
  add(v, "soulId", optional_text(out.soul_id));
  add(v, "bedrockHash", optional_text(out.bedrock_hash));
  add(v, "genesisSha", optional_text(out.genesis_sha));
  add(v, "receiptHash", optional_text(out.receipt_hash));
  add(v, "packageDir", optional_text(out.package_dir));
  add(v, "sealedMarkdown", optional_text(out.sealed_markdown));
  // sealKind always carries the SEAL_KIND constant, whatever the record holds.
  add(v, "sealKind", SEAL_KIND);
  add(v, "coreReal", true);
  return v;
}

Value to_json(const VerifyOut& out) {
  Value v = Value::object();
  add(v, "ok", out.ok);
  add(v, "cancelled", out.cancelled);
  add(v, "verdict", out.verdict);
  add(v, "message", out.message);
  add(v, "issues", text_list(out.issues));
  add(v, "soulId", optional_text(out.soul_id));
  add(v, "bedrockHash", optional_text(out.bedrock_hash));
  add(v, "genesisSha", optional_text(out.genesis_sha));
  add(v, "sealKind", optional_text(out.seal_kind));
  // chainCount is written as given, with no null case, unlike the optional texts.
  add(v, "chainCount", out.chain_count);
  add(v, "packageDir", optional_text(out.package_dir));
  add(v, "coreReal", true);
  return v;
}

Value to_json(const ExportOut& out) {
  Value v = Value::object();
  add(v, "ok", out.ok);
  add(v, "refused", out.refused);
  add(v, "cancelled", out.cancelled);
  add(v, "message", out.message);
  add(v, "pluginDir", optional_text(out.plugin_dir));
  add(v, "bundleHash", optional_text(out.bundle_hash));
  add(v, "soulId", optional_text(out.soul_id));
  add(v, "coreReal", true);
  return v;
}

Value to_json(const CardOut& out) {
  Value v = Value::object();
  add(v, "ok", out.ok);
  add(v, "refused", out.refused);
  add(v, "cancelled", out.cancelled);
  add(v, "message", out.message);
  add(v, "savedPath", optional_text(out.saved_path));
  add(v, "coreReal", true);
  return v;
}

}  // namespace kvr_studio_lib
