// The soul.md reader, bedrock validation, soul id stamping and the bedrock lock on
// arbitrary text.
//
// Invariants:
//   * parsing never fails and keeps the text and label; a front-matter name is the name;
//   * validation is ok exactly when it has no refusals; refusals come in check order, each
//     one of the fixed sentences; warnings have the fixed frame;
//   * the soul id has the soul id form and is the bedrock hash's first 12 digits;
//   * stamp_soul_id is idempotent, and stamping over an earlier stamp equals stamping the
//     original; a text without a "soul_id:" line start is left alone; stamping and
//     is_stamped agree with a regex replace of the soul_id line pattern;
//   * the front matter equals what its patterns alone give (block, then key and value);
//   * the lock's text has the fixed frame and reads back to the same lock;
//   * read_soul_file of the same bytes gives the same document, or the UTF-8 refusal;
//   * the plugin name derived from the soul's name is well formed and normalising it
//     again changes nothing.
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_support.hpp"
#include "kvr_core/bedrock.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/regex.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"

namespace {

namespace soul = kvr_core::soul;
namespace bedrock = kvr_core::bedrock;
namespace json = kvr_core::json;

// The refusal sentences in check order; a match by prefix for the parametrised ones.
int refusal_rank(const std::string& e) {
  static const std::vector<std::string> fixed = {
      "REFUSED: name is required in identity frontmatter",
      "REFUSED: pronouns are required in identity frontmatter",
      "REFUSED: naming_lineage is required (\xE2\x89\xA5"
      "1 sentence)",
      "REFUSED: bedrock section \xC2\xA7"
      "1 is missing or empty",
      "REFUSED: bedrock section \xC2\xA7"
      "2 is missing or empty",
      "REFUSED: bedrock section \xC2\xA7"
      "6 is missing or empty",
      "REFUSED: bedrock section \xC2\xA7"
      "9 is missing or empty",
  };
  for (std::size_t k = 0; k < fixed.size(); ++k)
    if (e == fixed[k]) return static_cast<int>(k);
  if (kvr_fuzz::starts_with(e,
                            "REFUSED: \xC2\xA7"
                            "6 negative axioms require \xE2\x89\xA5"
                            "3 specific refusals (found "))
    return 7;
  if (e ==
      "REFUSED: \xC2\xA7"
      "9 canonical exemplars require \xE2\x89\xA5"
      "1 real moment (context + output)")
    return 8;
  return -1;
}

bool has_line_starting(std::string_view text, std::string_view prefix) {
  if (kvr_fuzz::starts_with(text, prefix)) return true;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    if (kvr_fuzz::starts_with(text.substr(at + 1), prefix)) return true;
  return false;
}

void check_validation(const soul::SoulDocument& doc) {
  auto v = soul::validate_bedrock(doc);
  KVR_FUZZ_CHECK(v.ok == v.errors.empty(), "ok exactly when no refusals");
  int last = -1;
  for (const auto& e : v.errors) {
    int rank = refusal_rank(e);
    KVR_FUZZ_CHECK(rank > last, e);
    last = rank;
  }
  for (const auto& w : v.warnings) {
    KVR_FUZZ_CHECK(kvr_fuzz::starts_with(w, "vague axiom detected: \""), w);
    static const std::string tail = "\xE2\x80\xA6\" \xE2\x80\x94 be specific";
    KVR_FUZZ_CHECK(
        w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0, w);
  }
  // Axiom-count refusal quotes the count that count_axioms gives.
  auto six = doc.sections().find("6");
  std::optional<std::string_view> section6;
  if (six != doc.sections().end()) section6 = six->second;
  const std::size_t axioms = soul::count_axioms(section6);
  const std::string count_refusal =
      "REFUSED: \xC2\xA7"
      "6 negative axioms require \xE2\x89\xA5"
      "3 specific refusals (found " +
      std::to_string(axioms) + ")";
  bool refused_count = false;
  for (const auto& e : v.errors) refused_count |= e == count_refusal;
  KVR_FUZZ_CHECK(refused_count == (axioms < 3), count_refusal);
}

// The front matter as its patterns define it, run over the whole text: the reference
// for the reader's direct search.
std::unordered_map<std::string, std::string> frontmatter_by_pattern(std::string_view md) {
  using kvr_core::regex::Regex;
  namespace text = kvr_core::text;
  static const Regex RE = Regex::fixed("```ya?ml\\n([\\s\\S]*?)\\n```");
  static const Regex KV = Regex::fixed("(?i)^([a-z_][a-z0-9_]*)\\s*:\\s*(.*)$");
  std::unordered_map<std::string, std::string> map;
  auto block = RE.find(md);
  if (!block) return map;
  for (std::string_view raw_line : text::split_lines(block->group_or_empty(1))) {
    std::string_view line = text::trim(raw_line);
    if (line.empty() || line.front() == '#') continue;
    auto kv = KV.find(line);
    if (!kv) continue;
    std::string key = text::to_lower_full(kv->group_or_empty(1));
    std::string_view value = text::trim(kv->group_or_empty(2));
    if (key == "soul_id") {
      const std::size_t comment = value.find("  #");
      if (comment != std::string_view::npos) value = text::trim(value.substr(0, comment));
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    map.insert_or_assign(std::move(key), std::string(value));
  }
  return map;
}

void check_stamping(std::string_view md) {
  static const std::string id_a = "soul_0123456789ab";
  static const std::string id_b = "soul_ba9876543210";
  KVR_FUZZ_CHECK(soul::is_valid_soul_id(id_a) && !soul::is_valid_soul_id(id_a + "\n"), id_a);
  const std::string once = soul::stamp_soul_id(md, id_a);
  KVR_FUZZ_CHECK(soul::stamp_soul_id(once, id_a) == once, once);
  KVR_FUZZ_CHECK(soul::stamp_soul_id(once, id_b) == soul::stamp_soul_id(md, id_b), once);
  if (!has_line_starting(md, "soul_id:")) KVR_FUZZ_CHECK(once == md, once);
  // The stamp is a direct search; the pattern it stands for is the reference.
  static const auto LINE = kvr_core::regex::Regex::fixed("(?m)^(soul_id:\\s*).+$");
  const std::string by_pattern = LINE.replace_with(
      md,
      [](const kvr_core::regex::Match& m) {
        return std::string(m.group_or_empty(1)) + id_a + "  # assigned at kvr init-soul";
      },
      1);
  KVR_FUZZ_CHECK(once == by_pattern, by_pattern);
  KVR_FUZZ_CHECK(soul::is_stamped(md, id_a) == (by_pattern == md), once);
}

void check_lock(const soul::SoulDocument& doc) {
  const std::string bedrock_hash = bedrock::compute_bedrock_hash(doc);
  KVR_FUZZ_CHECK(bedrock_hash == kvr_core::hash::hash_payload(bedrock::bedrock_payload(doc)),
                 bedrock_hash);
  const std::string id = bedrock::compute_soul_id(doc);
  KVR_FUZZ_CHECK(soul::is_valid_soul_id(id) && id == "soul_" + bedrock_hash.substr(0, 12), id);

  const auto lock = bedrock::build_bedrock_lock(doc, id);
  KVR_FUZZ_CHECK(lock.bedrock_hash == bedrock_hash && lock.version == 1 && !lock.prior_bedrock_hash,
                 id);
  const std::string text = bedrock::lock_to_pretty_json(lock);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  KVR_FUZZ_CHECK(
      lines == 13 && kvr_fuzz::starts_with(text, "{\n") && text.substr(text.size() - 2) == "}\n",
      text);
  auto value = json::parse(text);
  KVR_FUZZ_CHECK(value.has_value(), text);
  auto back = bedrock::lock_from_json(*value);
  KVR_FUZZ_CHECK(back.has_value(), back.error().text());
  KVR_FUZZ_CHECK(back->soul_id == lock.soul_id && back->schema == lock.schema &&
                     back->bedrock_hash == lock.bedrock_hash &&
                     back->identity_hash == lock.identity_hash && back->sections == lock.sections &&
                     back->version == lock.version &&
                     back->prior_bedrock_hash == lock.prior_bedrock_hash,
                 text);
}

void check_file_read(std::string_view md, const soul::SoulDocument& doc) {
  const auto path = kvr_fuzz::scratch_root() / "soul.md";
  kvr_fuzz::write_bytes(path, md);
  auto read = soul::read_soul_file(path);
  if (!kvr_core::text::is_valid_utf8(md)) {
    KVR_FUZZ_CHECK(!read && read.error().text() == "stream did not contain valid UTF-8",
                   "invalid UTF-8 accepted");
    return;
  }
  KVR_FUZZ_CHECK(read.has_value(), read.error().text());
  KVR_FUZZ_CHECK(read->raw() == doc.raw() && read->name() == doc.name() &&
                     read->sections() == doc.sections() && read->frontmatter() == doc.frontmatter(),
                 "file read differs from text parse");
}

void check_plugin_name(std::string_view name) {
  auto normalized = kvr_core::plugin::normalize_plugin_name(name);
  if (!normalized) {
    const std::string& e = normalized.error().text();
    KVR_FUZZ_CHECK(e == "plugin name must contain at least one ASCII letter or digit" ||
                       e == "plugin name must be 64 characters or fewer after normalization",
                   e);
    return;
  }
  const std::string& n = *normalized;
  KVR_FUZZ_CHECK(
      !n.empty() && n.size() <= 64 && n.front() != '-' && n.back() != '-' &&
          n.find("--") == std::string::npos &&
          n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos,
      n);
  auto again = kvr_core::plugin::normalize_plugin_name(n);
  KVR_FUZZ_CHECK(again.has_value() && *again == n, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view md = kvr_fuzz::as_text(data, size);
  const auto doc = soul::parse_soul_markdown(md, "fuzz-label");
  KVR_FUZZ_CHECK(doc.raw() == md && doc.source() == "fuzz-label", "raw and source kept");
  auto fm_name = doc.frontmatter().find("name");
  if (fm_name != doc.frontmatter().end()) KVR_FUZZ_CHECK(doc.name() == fm_name->second, doc.name());
  if (fm_name == doc.frontmatter().end() && !soul::title_from_markdown(md))
    KVR_FUZZ_CHECK(doc.name() == "Unknown", doc.name());
  KVR_FUZZ_CHECK(doc.schema() == (doc.frontmatter().count("schema")
                                      ? std::optional(doc.frontmatter().at("schema"))
                                      : std::nullopt),
                 "schema");

  KVR_FUZZ_CHECK(soul::parse_frontmatter(md) == frontmatter_by_pattern(md), "front matter");
  check_validation(doc);
  check_stamping(md);
  check_lock(doc);
  check_file_read(md, doc);
  if (kvr_core::text::is_valid_utf8(doc.name())) check_plugin_name(doc.name());
  return 0;
}
