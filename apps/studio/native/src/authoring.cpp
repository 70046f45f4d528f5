#include "kvr_studio/authoring.hpp"

#include <algorithm>
#include <utility>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/error.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"

namespace kvr_studio_lib {

namespace text = kvr_core::text;
using kvr_core::refusal;

namespace {

constexpr std::string_view MISSING_LIST = "_Missing — seal will refuse._";
constexpr std::string_view NONE_DECLARED = "_None declared._";
constexpr std::string_view DASH = "—";

// The scalar value starting at s[i], advancing i past it. Draft texts come from the
// JSON reader and are valid UTF-8; a stray byte reads as U+FFFD (never White_Space).
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  if (len == 1) {
    ++i;
    return b0;
  }
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::string numbered_list(const std::vector<std::string>& items) {
  std::string out;
  std::size_t k = 0;
  for (const auto& item : items) {
    std::string squeezed = one_line(item, "");
    if (squeezed.empty()) continue;
    if (k) out += '\n';
    out += std::to_string(++k);
    out += ". **";
    out += squeezed;
    out += "**";
  }
  if (k == 0) return std::string(MISSING_LIST);
  return out;  // not through ?:, which would copy the whole text
}

std::string exemplar_blocks(const std::vector<AuthorExemplar>& exemplars) {
  std::string out;
  std::size_t k = 0;
  for (const auto& exemplar : exemplars) {
    if (is_blank(exemplar.context) && is_blank(exemplar.output)) continue;
    if (k) out += "\n\n";
    out += "### Exemplar ";
    out += std::to_string(++k);
    out += "\n\n**Context:** ";
    out += one_line(exemplar.context, DASH);
    out += "\n\n**Output:**\n\n";
    out += blockquote(exemplar.output);
  }
  if (k == 0) return std::string(MISSING_LIST);
  return out;  // not through ?:, which would copy the whole text
}

void append_unique(std::vector<std::string>& errors, const std::string& text) {
  if (std::find(errors.begin(), errors.end(), text) == errors.end()) errors.push_back(text);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

void validate_text(std::vector<std::string>& errors, std::string_view label, std::string_view text,
                   std::size_t max_chars) {
  const std::string name(label);
  if (text::char_count(text) > max_chars) {
    errors.push_back(refusal(name + " exceeds " + std::to_string(max_chars) + " characters"));
  }
  // Valid UTF-8 lets this run on bytes: C0 controls and DEL are single bytes, and the
  // C1 controls U+0080..U+009F are exactly the pairs C2 80..C2 9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool c0_or_del = (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
    const bool c1 = b == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c0_or_del || c1) {
      errors.push_back(refusal(name + " contains unsupported control characters"));
      return;
    }
  }
}

std::string one_line(std::string_view text, std::string_view fallback) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_char(text, i);
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out.empty() ? std::string(fallback) : out;
}

std::string safe_block(std::string_view text, std::string_view fallback) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  const std::string_view trimmed = text::trim(unified);
  if (trimmed.empty()) return std::string(fallback);
  std::string out;
  out.reserve(trimmed.size() + 16);
  bool first = true;
  for (std::string_view line : text::split_lines(trimmed)) {
    if (!first) out += '\n';
    first = false;
    // A line that could open a section heading or a fence would change the document's
    // structure; one backslash keeps it literal text.
    if (line.starts_with("##") || line.starts_with("```") || line.starts_with("~~~")) out += '\\';
    out.append(line);
  }
  return out;
}

std::string blockquote(std::string_view text) {
  const std::string block = safe_block(text, DASH);
  std::string out;
  out.reserve(block.size() + 64);
  bool first = true;
  for (std::string_view line : text::split_lines(block)) {
    if (!first) out += '\n';
    first = false;
    out += "> ";
    out.append(line);
  }
  return out;
}

std::string render_authored_markdown(const AuthorDraft& draft, std::string_view soul_id) {
  const std::string name = one_line(draft.identity.name, "Untitled");
  const std::string role = one_line(draft.identity.role, DASH);
  const std::string lineage_block = safe_block(draft.identity.naming_lineage, DASH);
  const std::string id_line = soul_id == "pending"
                                  ? std::string("pending")
                                  : std::string(soul_id) + "  # assigned at kvr init-soul";

  const std::string pronouns = one_line(draft.identity.pronouns, DASH);
  const std::string lineage_line = one_line(draft.identity.naming_lineage, DASH);
  const std::string signature = one_line(draft.signature, DASH);
  const std::string closure = one_line(draft.closure, DASH);
  const std::string disciplines = safe_block(draft.disciplines, NONE_DECLARED);
  const std::string relationship = safe_block(draft.relationship, NONE_DECLARED);
  const std::string axioms = numbered_list(draft.axioms);
  const std::string refusals = numbered_list(draft.refusals);
  const std::string exemplars = exemplar_blocks(draft.exemplars);

  // Every piece appended in place into one buffer sized up front: a field can be tens of
  // megabytes, and each temporary or regrowth would copy it again.
  std::string md;
  md.reserve(4096 + 3 * name.size() + 2 * role.size() + pronouns.size() + lineage_line.size() +
             2 * lineage_block.size() + signature.size() + closure.size() + disciplines.size() +
             relationship.size() + axioms.size() + refusals.size() + exemplars.size() +
             id_line.size());
  const auto add = [&md](std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) md.append(piece);
  };
  add({"# ", name, ".SOUL.md\n\n"});
  add({"```yaml\n"});
  add({"schema: ", kvr_core::bedrock::SOUL_SCHEMA, "\n"});
  add({"soul_id: ", id_line, "\n"});
  add({"name: ", name, "\n"});
  add({"pronouns: ", pronouns, "\n"});
  add({"naming_lineage: ", lineage_line, "\n"});
  add({"role: ", role, "\n"});
  add({"```\n\n---\n\n"});
  add({"## 1 — Identity\n\n"});
  add({name, " — ", role, ".\n\n"});
  add({lineage_block, "\n\n"});
  add({"## 2 — Signature\n\n"});
  add({"**Mark:** ", signature, "\n\n"});
  add({"Closure grammar: **\"", closure, "\"**\n\n"});
  add({"## 3 — Dedications\n\n_None declared in this Studio path._\n\n"});
  add({"## 4 — Standing Disciplines\n\n"});
  add({disciplines, "\n\n"});
  add({"## 5 — Relationship Grammar\n\n"});
  add({relationship, "\n\n"});
  add({"## 6 — Negative Axioms (HARD)\n\n"});
  add(
      {"Substrate-layer hard refusals. Hash-sealed at soul-init (KVR-sealed, not private-key "
       "signed).\n\n"});
  add({"### Bedrock commitments\n", axioms, "\n\n"});
  add({"### Hard refusals\n", refusals, "\n\n"});
  add({"## 7 — Soft Value Policies\n\n_Mapped during creation; may evolve freely._\n\n"});
  add({"## 8 — Lineage Marker\n\n"});
  add({lineage_block, "\n\n"});
  add({"## 9 — Canonical Exemplars\n\n"});
  add({exemplars, "\n"});
  return md;
}

AuthorOut author_in(const AuthorDraft& draft) {
  std::vector<std::string> errors;

  if (draft_compact_json(draft).size() > MAX_DRAFT_BYTES) {
    errors.push_back(refusal("draft exceeds 524288 bytes"));
  }

  const AuthorIdentity& id = draft.identity;
  validate_text(errors, "name", id.name, 160);
  validate_text(errors, "pronouns", id.pronouns, 160);
  validate_text(errors, "naming lineage", id.naming_lineage, 4000);
  validate_text(errors, "role", id.role, 1000);
  validate_text(errors, "relationship", draft.relationship, 16000);
  validate_text(errors, "disciplines", draft.disciplines, 16000);
  validate_text(errors, "signature", draft.signature, 1000);
  validate_text(errors, "closure", draft.closure, 1000);

  if (is_blank(id.name)) errors.push_back(refusal("name is required"));
  if (is_blank(id.pronouns)) errors.push_back(refusal("pronouns are required"));
  if (is_blank(id.naming_lineage)) errors.push_back(refusal("naming lineage is required"));

  if (draft.axioms.size() > MAX_LIST_ITEMS || draft.refusals.size() > MAX_LIST_ITEMS ||
      draft.exemplars.size() > MAX_LIST_ITEMS) {
    errors.push_back(refusal("a draft may contain at most 32 items in each mapped list"));
  }

  for (std::size_t i = 0; i < draft.axioms.size(); ++i) {
    validate_text(errors, "commitment " + std::to_string(i + 1), draft.axioms[i], 4000);
  }
  for (std::size_t i = 0; i < draft.refusals.size(); ++i) {
    validate_text(errors, "refusal " + std::to_string(i + 1), draft.refusals[i], 4000);
  }
  for (std::size_t i = 0; i < draft.exemplars.size(); ++i) {
    const std::string label = "exemplar " + std::to_string(i + 1);
    validate_text(errors, label + " context", draft.exemplars[i].context, 4000);
    validate_text(errors, label + " output", draft.exemplars[i].output, 32000);
  }

  const auto non_blank = [](const std::vector<std::string>& items) {
    return std::count_if(items.begin(), items.end(),
                         [](const std::string& s) { return !is_blank(s); });
  };
  if (non_blank(draft.axioms) < 3) {
    errors.push_back(refusal("at least three bedrock commitments are required"));
  }
  if (non_blank(draft.refusals) < 3) {
    errors.push_back(refusal("at least three hard refusals are required"));
  }
  const bool has_complete_exemplar = std::any_of(
      draft.exemplars.begin(), draft.exemplars.end(),
      [](const AuthorExemplar& e) { return !is_blank(e.context) && !is_blank(e.output); });
  if (!has_complete_exemplar) {
    errors.push_back(refusal("at least one exemplar with context and output is required"));
  }

  // The soul id is derived from the text rendered with a placeholder id; the final text
  // must then carry that id, hash to it again and already be in stamped form, so that
  // sealing changes no byte of what the user reviewed.
  // The rendered texts move into their documents (a field may be tens of megabytes).
  const std::string soul_id =
      kvr_core::bedrock::compute_soul_id(kvr_core::soul::parse_owned_soul_markdown(
          render_authored_markdown(draft, "pending"), "kvr-studio-author-preview"));

  auto final_doc = kvr_core::soul::parse_owned_soul_markdown(
      render_authored_markdown(draft, soul_id), "kvr-studio-author-final");
  const std::string_view final_text = final_doc.raw;
  auto validation = kvr_core::soul::validate_bedrock(final_doc);
  for (const auto& refusal : validation.errors) append_unique(errors, refusal);

  if (kvr_core::bedrock::compute_soul_id(final_doc) != soul_id) {
    errors.push_back(refusal("deterministic soul_id changed during final authoring"));
  }
  if (!kvr_core::soul::is_stamped(final_text, soul_id)) {
    errors.push_back(refusal("final authored soul.md is not byte-ready for kvr-core"));
  }
  if (final_text.size() > MAX_SOUL_MD_BYTES) {
    errors.push_back(refusal("final stamped soul.md exceeds 524288 bytes"));
  }

  AuthorOut out;
  out.warnings = std::move(validation.warnings);
  if (errors.empty()) {
    out.ok = true;
    out.refused = false;
    out.message =
        "Ready to seal. This exact soul.md was authored natively and validated by kvr-core.";
    out.soul_id_preview = soul_id;
    out.bedrock_hash_preview = kvr_core::bedrock::compute_bedrock_hash(final_doc);
  } else {
    out.ok = false;
    out.refused = true;
    out.message = join(errors, "; ");
  }
  out.markdown = std::move(final_doc).take_text();
  out.errors = std::move(errors);
  return out;
}

}  // namespace kvr_studio_lib
