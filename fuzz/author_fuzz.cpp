// Draft decoding and authoring on fuzzed drafts, and the command bridge on fuzzed
// command names, arguments and dialog answers.
//
// Input, by its first byte:
//   'J'  the rest is the JSON text of the draft argument;
//   'C'  a command name, "\x1e\x1e", and the JSON text of the argument object;
//   else the rest is split at "\x1e" into the eight text fields, then items: a piece
//        starting with 'a' is a commitment, 'r' a refusal, 'e' an exemplar (its context
//        and output split at the first "\x1f"), anything else is dropped. Drafts are
//        reached this way without first passing the decoder.
//
// Invariants:
//   * a draft that does not decode is rejected with the argument rejection text and the
//     decoder's reason; one that decodes survives its own compact form unchanged;
//   * authoring: ok exactly when no refusals; refused is its opposite; the message is
//     the refusals joined by "; " or the ready text; previews exactly when ok, and then
//     they are the soul id and bedrock hash of the text, the text validates, stamping
//     it changes nothing and it is within its size bound; the same draft gives the
//     same answer twice;
//   * commands: an unknown name is rejected with its name; an answer is a compact JSON
//     object whose last key is coreReal true; a dialog URL is a local path or refused.
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "kvr_core/bedrock.hpp"
#include "kvr_core/error.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"
#include "kvr_studio/authoring.hpp"
#include "kvr_studio/commands.hpp"
#include "kvr_studio/records.hpp"
#include "kvr_studio/scripted_host.hpp"
#include "kvr_studio/verification.hpp"

namespace {

namespace json = kvr_core::json;
namespace studio = kvr_studio_lib;

void check_author(const studio::AuthorDraft& draft) {
  const studio::AuthorOut out = studio::author_in(draft);
  KVR_FUZZ_CHECK(out.ok == out.errors.empty() && out.refused == !out.ok, out.message);
  for (const auto& e : out.errors)
    KVR_FUZZ_CHECK(kvr_fuzz::starts_with(e, kvr_core::REFUSED_PREFIX), e);
  KVR_FUZZ_CHECK(!out.markdown.empty() && out.markdown.back() == '\n', out.markdown);
  if (!out.ok) {
    KVR_FUZZ_CHECK(out.message == kvr_fuzz::join(out.errors, "; "), out.message);
    KVR_FUZZ_CHECK(!out.soul_id_preview && !out.bedrock_hash_preview, out.message);
  } else {
    KVR_FUZZ_CHECK(kvr_fuzz::starts_with(out.message, "Ready to seal."), out.message);
    KVR_FUZZ_CHECK(out.soul_id_preview && out.bedrock_hash_preview, out.message);
    const auto doc = kvr_core::soul::parse_soul_markdown(out.markdown, "fuzz");
    KVR_FUZZ_CHECK(kvr_core::bedrock::compute_soul_id(doc) == *out.soul_id_preview, out.markdown);
    KVR_FUZZ_CHECK(kvr_core::bedrock::compute_bedrock_hash(doc) == *out.bedrock_hash_preview,
                   out.markdown);
    KVR_FUZZ_CHECK(kvr_core::soul::validate_bedrock(doc).ok, out.markdown);
    KVR_FUZZ_CHECK(
        kvr_core::soul::stamp_soul_id(out.markdown, *out.soul_id_preview) == out.markdown,
        out.markdown);
    KVR_FUZZ_CHECK(out.markdown.size() <= studio::MAX_SOUL_MD_BYTES, "final text over its bound");
    KVR_FUZZ_CHECK(studio::draft_compact_json(draft).size() <= studio::MAX_DRAFT_BYTES,
                   "draft over its bound");
    KVR_FUZZ_CHECK(kvr_core::text::is_valid_utf8(out.markdown), "authored text is not UTF-8");
  }
  const studio::AuthorOut again = studio::author_in(draft);
  KVR_FUZZ_CHECK(again.markdown == out.markdown && again.errors == out.errors &&
                     again.warnings == out.warnings && again.soul_id_preview == out.soul_id_preview,
                 "authoring is not deterministic");

  const json::Value record = studio::to_json(out);
  static const char* const keys[] = {"ok",      "refused",  "message",       "markdown",
                                     "errors",  "warnings", "soulIdPreview", "bedrockHashPreview",
                                     "coreReal"};
  std::size_t k = 0;
  for (const auto& [key, value] : record.items()) {
    KVR_FUZZ_CHECK(k < 9 && key == keys[k], key);
    ++k;
  }
  KVR_FUZZ_CHECK(k == 9 && record["coreReal"] == true, "AuthorOut keys");
}

void check_draft_value(const json::Value& value) {
  auto draft = studio::decode_author_draft(value);
  json::Value args = json::Value::object();
  json::push_entry(args, "draft", value);
  studio::ScriptedHost host(kvr_fuzz::scratch_root() / "app-data");
  auto outcome = studio::handle_command("author_soul", args, host);
  if (!draft) {
    auto* rejected = std::get_if<studio::CommandRejection>(&outcome);
    KVR_FUZZ_CHECK(
        rejected && rejected->text ==
                        "invalid args `draft` for command `author_soul`: " + draft.error().text(),
        draft.error().text());
    return;
  }
  auto* answered = std::get_if<studio::CommandAnswer>(&outcome);
  KVR_FUZZ_CHECK(answered != nullptr, "a decoded draft was rejected");
  KVR_FUZZ_CHECK(
      answered->record_json == json::to_compact(studio::to_json(studio::author_in(*draft))),
      answered->record_json);
  // The compact form decodes back to the same draft.
  const std::string compact = studio::draft_compact_json(*draft);
  auto reread = json::parse(compact);
  KVR_FUZZ_CHECK(reread.has_value(), compact);
  KVR_FUZZ_CHECK(studio::draft_compact_json_size(*draft) == compact.size(), compact);
  auto redecoded = studio::decode_author_draft(*reread);
  KVR_FUZZ_CHECK(redecoded && studio::draft_compact_json(*redecoded) == compact, compact);
  check_author(*draft);
}

studio::AuthorDraft draft_from_pieces(std::string_view rest) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto at = rest.find('\x1e');
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  auto piece = [&](std::size_t k) {
    return k < pieces.size() ? std::string(pieces[k]) : std::string();
  };
  studio::AuthorDraft d;
  d.identity = {piece(0), piece(1), piece(2), piece(3)};
  d.relationship = piece(4);
  d.disciplines = piece(5);
  d.signature = piece(6);
  d.closure = piece(7);
  for (std::size_t k = 8; k < pieces.size(); ++k) {
    std::string_view p = pieces[k];
    if (p.empty()) continue;
    std::string_view text = p.substr(1);
    if (p[0] == 'a') d.axioms.emplace_back(text);
    if (p[0] == 'r') d.refusals.emplace_back(text);
    if (p[0] == 'e') {
      auto split = text.find('\x1f');
      d.exemplars.push_back(
          {std::string(text.substr(0, split)),
           split == std::string_view::npos ? std::string() : std::string(text.substr(split + 1))});
    }
  }
  return d;
}

void check_command(std::string_view name, std::string_view args_text) {
  auto args = json::parse(args_text);
  if (!args) return;
  // Dialogs answer from the arguments' "url" (a file URL) or close without a choice;
  // the data folder is a fresh scratch folder, so nothing outside it can be written.
  const auto data = kvr_fuzz::fresh_dir("command");
  studio::ScriptedHost host(data / "app-data");
  if (args->is_object() && args->contains("url") && (*args)["url"].is_string()) {
    const std::string url = (*args)["url"].get<std::string>();
    auto path = studio::path_from_dialog(studio::DialogUrl{url});
    if (path) {
      KVR_FUZZ_CHECK(path->is_absolute(), url);
      // Nothing to cut the path short at a system call, nothing to lead out of the
      // folder it names.
      KVR_FUZZ_CHECK(path->native().find('\0') == std::string::npos, url);
      for (const auto& part : *path) KVR_FUZZ_CHECK(part != ".." && part != ".", url);
    } else {
      KVR_FUZZ_CHECK(path.error().text() == "URL is not a valid path", path.error().text());
    }
  }
  // Only the commands that cannot write outside the data folder when no dialog answers.
  static const char* const safe[] = {"core_info",      "author_soul",   "verify_soul",
                                     "verify_package", "export_plugin", "save_verification_card"};
  bool known = false;
  for (const char* s : safe) known |= name == s;
  auto outcome = studio::handle_command(name, *args, host);
  if (auto* rejected = std::get_if<studio::CommandRejection>(&outcome)) {
    if (!known && name != "seal_soul")
      KVR_FUZZ_CHECK(rejected->text == "Command " + std::string(name) + " not found",
                     rejected->text);
    else
      KVR_FUZZ_CHECK(kvr_fuzz::starts_with(rejected->text, "invalid args `"), rejected->text);
    return;
  }
  KVR_FUZZ_CHECK(known || name == "seal_soul", std::string(name));
  const auto& record_json = std::get<studio::CommandAnswer>(outcome).record_json;
  auto record = json::parse(record_json);
  KVR_FUZZ_CHECK(record && record->is_object() && json::to_compact(*record) == record_json,
                 record_json);
  if (name != "core_info") {
    KVR_FUZZ_CHECK(record->items().begin().key() == "ok", record_json);
    auto last = record->end();
    --last;
    KVR_FUZZ_CHECK(last.key() == "coreReal" && *last == true, record_json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest = kvr_fuzz::as_text(data + 1, size - 1);
  if (data[0] == 'J') {
    auto value = json::parse(rest);
    if (value) check_draft_value(*value);
    return 0;
  }
  if (data[0] == 'C') {
    auto parts = kvr_fuzz::split_parts(rest, "\x1e\x1e", 2);
    if (parts[0] == "seal_soul") return 0;  // sealing writes and flushes; the sweep covers it
    check_command(parts[0], parts[1]);
    return 0;
  }
  // Drafts arrive as JSON text, so their texts are always valid UTF-8.
  check_author(draft_from_pieces(kvr_core::text::to_valid_utf8_lossy(rest)));
  return 0;
}
