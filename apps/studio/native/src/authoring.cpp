#include "kvr_studio/authoring.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/error.hpp"
#include "kvr_core/os.hpp"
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

// Byte length of the White_Space character at s[i], or 0 when s[i] starts another one.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b == ' ' || (b >= '\t' && b <= '\r') ? 1 : 0;
  std::size_t next = i;
  return text::is_white_space(next_char(s, next)) ? next - i : 0;
}

// Byte length of the character at s[i] (1 for a stray byte, as next_char reads it).
std::size_t char_length_at(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  std::size_t next = i;
  next_char(s, next);
  return next - i;
}

// The index just past the run of White_Space characters that starts at i.
std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t space = white_space_at(s, i);
    if (space == 0) break;
    i += space;
  }
  return i;
}

constexpr std::string_view QUOTE = "> ";

// Appends one_line(text, fallback): the runs of characters that are not White_Space,
// one blank between runs, in place in `out` (a field may be tens of megabytes). Where
// the text already has a single blank between two runs, it is copied along with them,
// so ordinary prose is appended in one piece.
void append_one_line(std::string& out, std::string_view text, std::string_view fallback) {
  const std::size_t n = text.size();
  std::size_t i = skip_white_space(text, 0);
  if (i == n) {
    out.append(fallback);
    return;
  }
  std::size_t span = i;  // start of the piece not yet appended
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && b != ' ' && (b < '\t' || b > '\r')) {
      ++i;
      continue;
    }
    const std::size_t next = skip_white_space(text, i);
    if (next == i) {
      i += char_length_at(text, i);
      continue;
    }
    if (next == n) break;  // trailing white space: the piece ends at i
    if (!(next == i + 1 && text[i] == ' ')) {
      out.append(text.substr(span, i - span));
      out += ' ';
      span = next;
    }
    i = next;
  }
  out.append(text.substr(span, i - span));
}

// Appends safe_block(text, fallback) with `prefix` before every line: line ends unified
// (CR LF and a lone CR become LF), the whole trimmed, and a line that could open a
// section heading or a fence kept literal by one backslash. Trimming before unifying
// gives the same text, since CR and LF are White_Space.
void append_block(std::string& out, std::string_view text, std::string_view fallback,
                  std::string_view prefix) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) {
    out.append(prefix);
    out.append(fallback);
    return;
  }
  // Most texts hold no CR: their lines are found by the fast search for LF alone.
  const bool has_cr = trimmed.find('\r') != std::string_view::npos;
  const auto line_end = [&](std::size_t from) {
    if (!has_cr) return trimmed.find('\n', from);
    while (from < trimmed.size() && trimmed[from] != '\n' && trimmed[from] != '\r') ++from;
    return from < trimmed.size() ? from : std::string_view::npos;
  };
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = line_end(i);
    const std::string_view line = trimmed.substr(i, end == std::string_view::npos ? end : end - i);
    if (!first) out += '\n';
    out.append(prefix);
    if (line.starts_with("##") || line.starts_with("```") || line.starts_with("~~~")) out += '\\';
    out.append(line);
    if (end == std::string_view::npos) return;
    const bool crlf = trimmed[end] == '\r' && end + 1 < trimmed.size() && trimmed[end + 1] == '\n';
    i = end + (crlf ? 2 : 1);
  }
}

// No more than append_block writes: beyond the text's own bytes, per line at most the
// prefix and a backslash (a line end is replaced by at most one byte).
std::size_t block_bound(std::string_view text, std::string_view fallback, std::string_view prefix) {
  std::size_t ends = 0;
  for (const char terminator : {'\n', '\r'}) {
    for (std::size_t at = text.find(terminator); at != std::string_view::npos;
         at = text.find(terminator, at + 1))
      ++ends;
  }
  return text.size() + (ends + 1) * (prefix.size() + 1) + prefix.size() + fallback.size();
}

// False when none of the eight bytes at p is below 0x20, DEL or 0xC2 (the lead byte of
// the C1 controls).
bool may_hold_control(const char* p) {
  const std::uint64_t w = text::word::load(p);
  namespace word = text::word;
  return (word::below(w, 0x20) | word::equal(w, 0x7F) | word::equal(w, 0xC2)) != 0;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// The numbered list of the non-blank items ("k. **item**", LF between them).
void append_numbered_list(std::string& out, const std::vector<std::string>& items) {
  std::size_t k = 0;
  for (const auto& item : items) {
    if (is_blank(item)) continue;  // exactly the items whose one_line is empty
    if (k) out += '\n';
    out += std::to_string(++k);
    out += ". **";
    append_one_line(out, item, "");
    out += "**";
  }
  if (k == 0) out.append(MISSING_LIST);
}

void append_exemplar_blocks(std::string& out, const std::vector<AuthorExemplar>& exemplars) {
  std::size_t k = 0;
  for (const auto& exemplar : exemplars) {
    if (is_blank(exemplar.context) && is_blank(exemplar.output)) continue;
    if (k) out += "\n\n";
    out += "### Exemplar ";
    out += std::to_string(++k);
    out += "\n\n**Context:** ";
    append_one_line(out, exemplar.context, DASH);
    out += "\n\n**Output:**\n\n";
    append_block(out, exemplar.output, DASH, QUOTE);
  }
  if (k == 0) out.append(MISSING_LIST);
}

// No more than render_into writes for the draft, so that the text is written in place
// without regrowth (pages reserved but never written cost nothing).
std::size_t rendered_bound(const AuthorDraft& draft, std::string_view id_line) {
  const auto line = [](std::string_view text) { return text.size() + 16; };
  const AuthorIdentity& id = draft.identity;
  std::size_t bound = 4096 + id_line.size() + 3 * line(id.name) + 2 * line(id.role) +
                      line(id.pronouns) + line(id.naming_lineage) + line(draft.signature) +
                      line(draft.closure) + 2 * block_bound(id.naming_lineage, DASH, "") +
                      block_bound(draft.disciplines, NONE_DECLARED, "") +
                      block_bound(draft.relationship, NONE_DECLARED, "");
  for (const auto* list : {&draft.axioms, &draft.refusals})
    for (const std::string& item : *list) bound += line(item) + 16;
  for (const AuthorExemplar& e : draft.exemplars)
    bound += line(e.context) + 64 + block_bound(e.output, DASH, QUOTE);
  return bound;
}

// Renders the draft into `md` (emptied first), reusing its memory: the final text is
// written over the preview's, whose pages are already in use.
void render_into(std::string& md, const AuthorDraft& draft, std::string_view soul_id) {
  const std::string id_line =
      soul_id == "pending" ? std::string("pending")
                           : std::string(soul_id) + std::string(kvr_core::soul::STAMP_COMMENT);
  md.clear();
  md.reserve(rendered_bound(draft, id_line));
  kvr_core::os::prefer_huge_pages(md.data(), md.capacity());
  const AuthorIdentity& id = draft.identity;
  const auto add = [&md](std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) md.append(piece);
  };
  // Each single-line value is written once and repeated from where it stands.
  const auto repeat = [&md](std::pair<std::size_t, std::size_t> span) {
    md.reserve(md.size() + span.second);  // within the bound already: no reallocation below
    md.append(md.data() + span.first, span.second);
  };
  const auto written = [&md](std::size_t from) { return std::pair{from, md.size() - from}; };

  add({"# "});
  std::size_t at = md.size();
  append_one_line(md, id.name, "Untitled");
  const auto name = written(at);
  add({".SOUL.md\n\n"});
  add({"```yaml\n"});
  add({"schema: ", kvr_core::bedrock::SOUL_SCHEMA, "\n"});
  add({"soul_id: ", id_line, "\n"});
  add({"name: "});
  repeat(name);
  add({"\npronouns: "});
  append_one_line(md, id.pronouns, DASH);
  add({"\nnaming_lineage: "});
  append_one_line(md, id.naming_lineage, DASH);
  add({"\nrole: "});
  at = md.size();
  append_one_line(md, id.role, DASH);
  const auto role = written(at);
  add({"\n```\n\n---\n\n"});
  add({"## 1 — Identity\n\n"});
  repeat(name);
  add({" — "});
  repeat(role);
  add({".\n\n"});
  at = md.size();
  append_block(md, id.naming_lineage, DASH, "");
  const auto lineage_block = written(at);
  add({"\n\n"});
  add({"## 2 — Signature\n\n"});
  add({"**Mark:** "});
  append_one_line(md, draft.signature, DASH);
  add({"\n\n"});
  add({"Closure grammar: **\""});
  append_one_line(md, draft.closure, DASH);
  add({"\"**\n\n"});
  add({"## 3 — Dedications\n\n_None declared in this Studio path._\n\n"});
  add({"## 4 — Standing Disciplines\n\n"});
  append_block(md, draft.disciplines, NONE_DECLARED, "");
  add({"\n\n"});
  add({"## 5 — Relationship Grammar\n\n"});
  append_block(md, draft.relationship, NONE_DECLARED, "");
  add({"\n\n"});
  add({"## 6 — Negative Axioms (HARD)\n\n"});
  add(
      {"Substrate-layer hard refusals. Hash-sealed at soul-init (KVR-sealed, not private-key "
       "signed).\n\n"});
  add({"### Bedrock commitments\n"});
  append_numbered_list(md, draft.axioms);
  add({"\n\n"});
  add({"### Hard refusals\n"});
  append_numbered_list(md, draft.refusals);
  add({"\n\n"});
  add({"## 7 — Soft Value Policies\n\n_Mapped during creation; may evolve freely._\n\n"});
  add({"## 8 — Lineage Marker\n\n"});
  repeat(lineage_block);
  add({"\n\n"});
  add({"## 9 — Canonical Exemplars\n\n"});
  append_exemplar_blocks(md, draft.exemplars);
  add({"\n"});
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
  // C1 controls U+0080..U+009F are exactly the pairs C2 80..C2 9F. Words of eight bytes
  // holding none of those lead bytes are skipped whole.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 8 <= text.size() && !may_hold_control(text.data() + i)) {
      i += 7;
      continue;
    }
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
  out.reserve(std::max(text.size(), fallback.size()));
  append_one_line(out, text, fallback);
  return out;
}

std::string safe_block(std::string_view text, std::string_view fallback) {
  std::string out;
  out.reserve(block_bound(text, fallback, ""));
  append_block(out, text, fallback, "");
  return out;
}

std::string blockquote(std::string_view text) {
  std::string out;
  out.reserve(block_bound(text, DASH, QUOTE));
  append_block(out, text, DASH, QUOTE);
  return out;
}

std::string render_authored_markdown(const AuthorDraft& draft, std::string_view soul_id) {
  std::string md;
  render_into(md, draft, soul_id);
  return md;
}

AuthorOut author_in(const AuthorDraft& draft) {
  std::vector<std::string> errors;

  if (draft_compact_json_size(draft) > MAX_DRAFT_BYTES) {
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
  // The rendered texts move into their documents (a field may be tens of megabytes), and
  // the final text is rendered into the preview's memory.
  std::string rendered;
  render_into(rendered, draft, "pending");
  auto preview =
      kvr_core::soul::parse_owned_soul_markdown(std::move(rendered), "kvr-studio-author-preview");
  const std::string soul_id = kvr_core::bedrock::compute_soul_id(preview);
  rendered = std::move(preview).take_text();
  render_into(rendered, draft, soul_id);

  auto final_doc =
      kvr_core::soul::parse_owned_soul_markdown(std::move(rendered), "kvr-studio-author-final");
  const std::string_view final_text = final_doc.raw();
  auto validation = kvr_core::soul::validate_bedrock(final_doc);
  for (const auto& refusal : validation.errors) append_unique(errors, refusal);

  // One bedrock pass gives the final soul id and the hash the answer shows.
  std::string final_bedrock_hash = kvr_core::bedrock::compute_bedrock_hash(final_doc);
  if (kvr_core::bedrock::soul_id_of_bedrock_hash(final_bedrock_hash) != soul_id) {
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
    out.bedrock_hash_preview = std::move(final_bedrock_hash);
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
