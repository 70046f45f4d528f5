// The records that cross the command bridge: the authored draft the page sends, and
// the result records every command answers with. Result records always carry every key,
// in a fixed order, with null for an absent optional value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/json.hpp"
#include "kvr_core/result.hpp"

namespace kvr_studio_lib {

struct AuthorIdentity {
  std::string name;
  std::string pronouns;
  std::string naming_lineage;  // JSON key "namingLineage"
  std::string role;
};

struct AuthorExemplar {
  std::string context;
  std::string output;
};

struct AuthorDraft {
  AuthorIdentity identity;
  std::string relationship;
  std::vector<std::string> axioms;
  std::vector<std::string> refusals;
  std::vector<AuthorExemplar> exemplars;
  std::string disciplines;
  std::string signature;
  std::string closure;
};

// Decodes a draft from its JSON object form or its array form. Every field is
// required and a key the record does not define, at any depth, is refused; the error
// text is the decoder's reason ("missing field `closure`", ...).
kvr_core::Result<AuthorDraft> decode_author_draft(const kvr_core::json::Value& value);
// The draft's compact JSON form (keys in declaration order, the system's escapes).
std::string draft_compact_json(const AuthorDraft& draft);
// draft_compact_json(draft).size(), without building the text.
std::size_t draft_compact_json_size(const AuthorDraft& draft);

// How packages are sealed, as the seal answer and the verification card name it.
inline constexpr const char* SEAL_KIND = "KVR-sealed";

// The constant description of the core answered by core_info.
std::string core_info_json();

struct AuthorOut {
  bool ok = false;
  bool refused = true;
  std::string message;
  std::string markdown;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<std::string> soul_id_preview;
  std::optional<std::string> bedrock_hash_preview;
};

struct SealOut {
  bool ok = false;
  bool refused = true;
  std::string message;
  std::optional<std::string> soul_id;
  std::optional<std::string> bedrock_hash;
  std::optional<std::string> genesis_sha;
  std::optional<std::string> receipt_hash;
  std::optional<std::string> package_dir;
  std::optional<std::string> sealed_markdown;
};

struct VerifyOut {
  bool ok = false;
  bool cancelled = false;
  std::string verdict;
  std::string message;
  std::vector<std::string> issues;
  std::optional<std::string> soul_id;
  std::optional<std::string> bedrock_hash;
  std::optional<std::string> genesis_sha;
  std::optional<std::string> seal_kind;
  std::uint64_t chain_count = 0;
  std::optional<std::string> package_dir;
};

struct ExportOut {
  bool ok = false;
  bool refused = false;
  bool cancelled = false;
  std::string message;
  std::optional<std::string> plugin_dir;
  std::optional<std::string> bundle_hash;
  std::optional<std::string> soul_id;
};

struct CardOut {
  bool ok = false;
  bool refused = false;
  bool cancelled = false;
  std::string message;
  std::optional<std::string> saved_path;
};

// Why a command that ran out of memory is refused (behind "REFUSED: ").
inline constexpr std::string_view OUT_OF_MEMORY = "not enough memory to finish the command";

// Refusal forms shared by the commands: ok false, refused true, the text as message.
SealOut seal_refusal(std::string message);
ExportOut export_refusal(std::string message);
CardOut card_refusal(std::string message);

// JSON values of the records, keys in the record's order; coreReal is always true.
kvr_core::json::Value to_json(const AuthorOut& out);
kvr_core::json::Value to_json(const SealOut& out);
kvr_core::json::Value to_json(const VerifyOut& out);
kvr_core::json::Value to_json(const ExportOut& out);
kvr_core::json::Value to_json(const CardOut& out);

// The record as the page receives it: compact JSON of to_json.
template <typename Record>
std::string record_json(const Record& record) {
  return kvr_core::json::to_compact(to_json(record));
}

}  // namespace kvr_studio_lib
