#include "kvr_core/soul.hpp"

#include <array>
#include <deque>

#include "kvr_core/os.hpp"
#include "kvr_core/regex.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::soul {

// The document's text, and the few values that are not spans of it. A deque keeps its
// elements in place as it grows, so views into them stay valid.
struct SoulDocument::Storage {
  std::string text;
  std::deque<std::string> owned;
};

std::string SoulDocument::take_text() && {
  std::string text;
  if (storage_) text = storage_.use_count() == 1 ? std::move(storage_->text) : storage_->text;
  *this = SoulDocument();
  return text;
}

namespace {

using regex::Regex;

using ViewMap = std::unordered_map<std::string, std::string_view>;

// The lines rejoined with line feeds and trimmed. The lines are consecutive views of one
// text, so unless a carriage return was cut off at a line end, the joined text is that
// text's own span; otherwise it is built once in `owned`.
std::string_view join_trimmed(const std::vector<std::string_view>& lines,
                              std::deque<std::string>& owned) {
  if (lines.empty()) return {};
  const char* begin = lines.front().data();
  const std::string_view span(
      begin, static_cast<std::size_t>(lines.back().data() + lines.back().size() - begin));
  if (span.find('\r') == std::string_view::npos) return text::trim(span);
  std::size_t size = 0;
  for (auto line : lines) size += line.size() + 1;
  std::string& joined = owned.emplace_back();
  joined.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined.append(lines[i]);
  }
  return text::trim(joined);
}

std::optional<std::string_view> lookup(const ViewMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::unordered_map<std::string, std::string> owned_copy(const ViewMap& views) {
  std::unordered_map<std::string, std::string> map;
  map.reserve(views.size());
  for (const auto& [key, value] : views) map.emplace(key, std::string(value));
  return map;
}

// A naming lineage holds a sentence when some character is not a sentence end: the
// pieces between ".", "!" and "?" count when they are not empty.
bool has_sentence(std::string_view value) {
  return value.find_first_not_of(".!?") != std::string_view::npos;
}

// The first `count` scalar values of s (s is valid UTF-8).
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace

Result<SoulDocument> read_soul_file(const std::filesystem::path& path) {
  KVR_ASSIGN(std::string contents, os::read_file(path));
  return read_soul_text(std::move(contents), text::display_path(path));
}

Result<SoulDocument> read_soul_text(std::string&& contents, std::string_view source) {
  if (!text::is_valid_utf8(contents))
    return fail(KvrError::io_custom("stream did not contain valid UTF-8"));
  return parse_owned_soul_markdown(std::move(contents), source);
}

// The group of a match is taken from its bounds, or from a short pattern that stops
// before the long part of the line, wherever that gives the same text: RE2 finds bounds
// with its DFA alone, while capturing costs an NFA pass over the whole match, tens of
// times slower on a long match.

namespace {

// The body of the first front-matter block: RE's group 1, found without running RE over
// the text. The leftmost match of RE opens at the first "```yaml\n" or "```yml\n" (a
// later opener has no closer that the first one lacks) and its lazy body ends at the
// first "\n```" after the opener. "[\s\S]" takes every valid UTF-8 character, so on a
// body of valid UTF-8 that is RE's match; any other body is left to RE itself.
std::optional<std::string_view> frontmatter_body(std::string_view markdown, const Regex& re) {
  const std::size_t yaml = markdown.find("```yaml\n");
  const std::size_t yml = markdown.find("```yml\n");
  const std::size_t start = std::min(yaml, yml);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t opener = start == yaml ? 8 : 7;
  const std::size_t close = markdown.find("\n```", start + opener);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view body = markdown.substr(start + opener, close - (start + opener));
  if (text::is_valid_utf8(body)) return body;
  auto block = re.find_span(markdown);
  if (!block) return std::nullopt;
  // Group 1 lies between the opening "```yaml\n" / "```yml\n" and the closing "\n```".
  const std::size_t at = block->start + (markdown[block->start + 3] == 'a' ? 8 : 7);
  return markdown.substr(at, block->end - 4 - at);
}

// parse_frontmatter, with values as views into markdown.
ViewMap frontmatter_views(std::string_view markdown) {
  static const Regex RE = Regex::fixed("```ya?ml\\n([\\s\\S]*?)\\n```");
  static const Regex KV = Regex::fixed("(?i)^([a-z_][a-z0-9_]*)\\s*:\\s*(.*)$");
  // KV's group 1 and its colon. Key characters are neither white space nor a colon, so
  // the key is the same run in both; KV's group 2 trimmed is the rest after the colon
  // trimmed, since a line holds no line feed.
  static const Regex KEY = Regex::fixed("(?i)^([a-z_][a-z0-9_]*)\\s*:");

  ViewMap map;
  const std::optional<std::string_view> body = frontmatter_body(markdown, RE);
  if (!body) return map;
  for (std::string_view raw_line : text::lines(*body)) {
    std::string_view line = text::trim(raw_line);
    if (line.empty() || line.front() == '#') continue;
    auto key_match = KEY.find(line);
    if (!key_match) continue;
    // Past KEY, KV's "\s*(.*)$" takes any valid UTF-8 without a line feed, which a line
    // never holds: only a rest with other bytes needs KV itself.
    if (!text::is_valid_utf8(line.substr(key_match->end())) && !KV.is_match(line)) continue;
    std::string key = text::to_lower_full(key_match->group_or_empty(1));
    std::string_view value = text::trim(line.substr(key_match->end()));
    if (key == "soul_id") {
      const std::size_t comment = value.find("  #");
      if (comment != std::string_view::npos) value = text::trim(value.substr(0, comment));
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    map.insert_or_assign(std::move(key), value);
  }
  return map;
}

// extract_sections, with bodies as views into markdown or into `owned`.
ViewMap section_views(std::string_view markdown, std::deque<std::string>& owned) {
  static const Regex SECTION = Regex::fixed("^##\\s+(\\d+)\\s*[—–-]\\s*(.+?)\\s*$");
  static const Regex TONE = Regex::fixed("(?i)^##\\s+Tone Marker\\b");
  // SECTION's group 1: white space and digits are disjoint, so both patterns take the
  // same maximal digit run after the blanks.
  static const Regex NUMBER = Regex::fixed("^##\\s+(\\d+)");

  ViewMap sections;
  std::optional<std::string> open;
  std::vector<std::string_view> body;
  auto close = [&] {
    if (open) sections.insert_or_assign(std::move(*open), join_trimmed(body, owned));
    open.reset();
    body.clear();
  };
  for (std::string_view line : text::lines(markdown)) {
    // Only lines that open with "##" can be headings; the rest skip both searches.
    if (line.size() >= 2 && line[0] == '#' && line[1] == '#') {
      if (SECTION.is_match(line)) {
        close();
        open = std::string(NUMBER.find(line)->group_or_empty(1));
        continue;
      }
      if (TONE.is_match(line)) {
        close();
        open = "tone";
        continue;
      }
    }
    if (open) body.push_back(line);
  }
  close();
  return sections;
}

// title_from_markdown, as a view into markdown.
std::optional<std::string_view> title_view(std::string_view markdown) {
  static const Regex RE = Regex::fixed("(?m)^#\\s+(.+?)\\s*$");
  // Group 1 trimmed is the match after its "#" trimmed: what precedes group 1 is white
  // space (\s+) and what follows it too (\s*).
  auto m = RE.find_span(markdown);
  if (!m) return std::nullopt;
  return text::trim(markdown.substr(m->start + 1, m->end - m->start - 1));
}

}  // namespace

std::unordered_map<std::string, std::string> parse_frontmatter(std::string_view markdown) {
  return owned_copy(frontmatter_views(markdown));
}

std::unordered_map<std::string, std::string> extract_sections(std::string_view markdown) {
  std::deque<std::string> owned;
  return owned_copy(section_views(markdown, owned));
}

std::optional<std::string> title_from_markdown(std::string_view markdown) {
  if (auto title = title_view(markdown)) return std::string(*title);
  return std::nullopt;
}

SoulDocument parse_soul_markdown(std::string_view markdown, std::string_view source) {
  return parse_owned_soul_markdown(std::string(markdown), source);
}

SoulDocument parse_owned_soul_markdown(std::string&& text, std::string_view source) {
  SoulDocument doc;
  doc.storage_ = std::make_shared<SoulDocument::Storage>();
  doc.storage_->text = std::move(text);
  // Taken after the move: a short text lives inside the string object itself.
  const std::string_view markdown = doc.storage_->text;
  doc.f_.raw = markdown;
  doc.f_.frontmatter = frontmatter_views(markdown);
  doc.f_.sections = section_views(markdown, doc.storage_->owned);
  const std::optional<std::string_view> title = title_view(markdown);

  if (auto name = lookup(doc.f_.frontmatter, "name")) {
    doc.f_.name = *name;
  } else if (title) {
    // The suffix is anchored at the end, so removing it leaves a prefix of the title.
    static const Regex SUFFIX = Regex::fixed("(?i)\\.SOUL\\.md$");
    const auto suffix = SUFFIX.find_span(*title);
    doc.f_.name = text::trim(suffix ? title->substr(0, suffix->start) : *title);
  } else {
    doc.f_.name = "Unknown";  // a literal: lives as long as the program
  }
  doc.f_.schema = lookup(doc.f_.frontmatter, "schema");
  doc.f_.soul_id = lookup(doc.f_.frontmatter, "soul_id");
  doc.f_.pronouns = lookup(doc.f_.frontmatter, "pronouns");
  doc.f_.naming_lineage = lookup(doc.f_.frontmatter, "naming_lineage");
  doc.f_.role = lookup(doc.f_.frontmatter, "role");
  doc.f_.operator_ = lookup(doc.f_.frontmatter, "operator");
  doc.f_.source = std::string(source);
  return doc;
}

std::string_view section_or_empty(const SoulDocument& doc, std::string_view key) {
  auto it = doc.sections().find(std::string(key));
  if (it == doc.sections().end()) return {};
  return text::trim(it->second);
}

// ---- Bedrock validation ----------------------------------------------------------------

ValidateBedrock validate_bedrock(const SoulDocument& doc) {
  ValidateBedrock out;
  auto blank = [](const std::optional<std::string_view>& v) {
    return !v || text::trim(*v).empty();
  };
  auto section = [&](const char* key) -> std::optional<std::string_view> {
    auto it = doc.sections().find(key);
    if (it == doc.sections().end()) return std::nullopt;
    return it->second;
  };

  if (text::trim(doc.name()).empty())
    out.errors.emplace_back(refusal("name is required in identity frontmatter"));
  if (blank(doc.pronouns()))
    out.errors.emplace_back(refusal("pronouns are required in identity frontmatter"));
  if (blank(doc.naming_lineage()) || !has_sentence(*doc.naming_lineage()))
    out.errors.emplace_back(refusal("naming_lineage is required (≥1 sentence)"));
  for (const char* key : {"1", "2", "6", "9"}) {
    auto body = section(key);
    if (!body || text::trim(*body).empty())
      out.errors.push_back(
          refusal(std::string("bedrock section §") + key + " is missing or empty"));
  }
  const std::size_t axioms = count_axioms(section("6"));
  if (axioms < 3)
    out.errors.push_back(refusal("§6 negative axioms require ≥3 specific refusals (found " +
                                 std::to_string(axioms) + ")"));
  if (count_exemplars(section("9")) == 0)
    out.errors.emplace_back(
        refusal("§9 canonical exemplars require ≥1 real moment (context + output)"));

  if (auto six = section("6")) {
    static const Regex BOLD = Regex::fixed("^\\d+\\.\\s+\\*\\*(.+?)\\*\\*");
    static const Regex PLAIN = Regex::fixed("^\\d+\\.\\s+(.+)");
    for (std::string_view line : text::lines(*six)) {
      const std::string_view t = text::trim(line);
      auto m = BOLD.find(t);
      if (!m) m = PLAIN.find(t);
      if (!m) continue;
      const std::string_view item = m->group_or_empty(1);
      if (is_vague_axiom(item)) {
        out.warnings.push_back("vague axiom detected: \"" + std::string(first_chars(item, 60)) +
                               "…\" — be specific");
      }
    }
  }
  out.ok = out.errors.empty();
  return out;
}

std::size_t count_axioms(std::optional<std::string_view> section) {
  if (!section || text::trim(*section).empty()) return 0;
  static const Regex NUMBERED_BOLD = Regex::fixed("^\\d+\\.\\s+\\*\\*");
  static const Regex NUMBERED = Regex::fixed("^\\d+\\.\\s+");
  static const Regex HYPHEN_BOLD = Regex::fixed("^-\\s+\\*\\*");
  std::size_t count = 0;
  for (std::string_view line : text::lines(*section)) {
    const std::string_view t = text::trim(line);
    if (t.empty()) continue;
    if (NUMBERED_BOLD.is_match(t) || NUMBERED.is_match(t) || HYPHEN_BOLD.is_match(t)) ++count;
  }
  return count;
}

std::size_t count_exemplars(std::optional<std::string_view> section) {
  if (!section || text::trim(*section).empty()) return 0;
  static const Regex HEADING = Regex::fixed("(?i)###\\s+Exemplar\\s+\\d+");
  if (const std::size_t n = HEADING.count(*section); n > 0) return n;
  if (section->find("**Context:**") != std::string_view::npos) return 1;
  return text::trim(*section).size() >= 80 ? 1 : 0;
}

bool is_vague_axiom(std::string_view item) {
  static const std::array<Regex, 5> PATTERNS = {
      Regex::fixed("(?i)^be\\s+(good|ethical|nice|helpful|kind)\\b"),
      Regex::fixed("(?i)^help\\b"),
      Regex::fixed("(?i)^be\\s+ethical\\b"),
      Regex::fixed("(?i)^always\\s+try\\b"),
      Regex::fixed("(?i)^do\\s+the\\s+right\\s+thing\\b"),
  };
  const std::string_view t = text::trim(item);
  if (t.size() < 24) return true;
  for (const Regex& pattern : PATTERNS)
    if (pattern.is_match(t)) return true;
  return false;
}

bool is_valid_soul_id(std::string_view text) {
  static const Regex SOUL_ID = Regex::fixed("^soul_[0-9a-f]{12}$");
  return SOUL_ID.is_match(text);
}

namespace {

const Regex& soul_id_line() {
  static const Regex RE = Regex::fixed("(?m)^(soul_id:\\s*).+$");
  return RE;
}

constexpr std::string_view SOUL_ID_KEY = "soul_id:";

// Where soul_id_line() first matches: its group 1 is [start, value), the match
// [start, end), so [value, end) is what stamping replaces.
struct SoulIdLine {
  std::size_t value = 0;
  std::size_t end = 0;
};

// The first match of soul_id_line(), found without the regex where that is certain: when
// the line's rest is not valid UTF-8, what "." makes of such bytes is the engine's
// business, so the regex itself is asked.
//
// At a line start holding the key, the greedy "\s*" takes the white-space run after the
// key, line feeds included. When a character other than white space follows the run,
// ".+$" takes the rest of that line. When the run reaches the end of the text, the
// regex gives back white space up to the last character of the run that is not a line
// feed, and ".+$" takes that one character; a run of line feeds alone matches nothing.
std::optional<SoulIdLine> find_soul_id_line(std::string_view md) {
  for (std::size_t at = md.find(SOUL_ID_KEY); at != std::string_view::npos;
       at = md.find(SOUL_ID_KEY, at + 1)) {
    if (at > 0 && md[at - 1] != '\n') continue;
    const std::size_t run = at + SOUL_ID_KEY.size();
    const std::size_t after_run = md.size() - text::trim_start(md.substr(run)).size();
    if (after_run < md.size()) {
      const std::size_t end = std::min(md.find('\n', after_run), md.size());
      if (text::is_valid_utf8(md.substr(after_run, end - after_run)))
        return SoulIdLine{after_run, end};
      const auto m = soul_id_line().find(md);
      if (!m) return std::nullopt;
      return SoulIdLine{m->start() + m->group_or_empty(1).size(), m->end()};
    }
    std::size_t end = md.size();
    while (end > run && md[end - 1] == '\n') --end;
    if (end == run) continue;
    std::size_t value = end - 1;  // the run is valid UTF-8: step back to a lead byte
    while (value > run && (static_cast<unsigned char>(md[value]) & 0xC0) == 0x80) --value;
    return SoulIdLine{value, end};
  }
  return std::nullopt;
}

}  // namespace

std::string stamp_soul_id(std::string_view markdown, std::string_view soul_id) {
  const std::optional<SoulIdLine> line = find_soul_id_line(markdown);
  if (!line) return std::string(markdown);
  const std::string_view tail = markdown.substr(line->end);
  std::string out;
  out.reserve(line->value + soul_id.size() + STAMP_COMMENT.size() + tail.size());
  out.append(markdown.substr(0, line->value)).append(soul_id).append(STAMP_COMMENT).append(tail);
  return out;
}

bool is_stamped(std::string_view markdown, std::string_view soul_id) {
  const std::optional<SoulIdLine> line = find_soul_id_line(markdown);
  if (!line) return true;
  const std::string_view rest = markdown.substr(line->value, line->end - line->value);
  return rest.size() == soul_id.size() + STAMP_COMMENT.size() &&
         rest.substr(0, soul_id.size()) == soul_id && rest.substr(soul_id.size()) == STAMP_COMMENT;
}

}  // namespace kvr_core::soul
