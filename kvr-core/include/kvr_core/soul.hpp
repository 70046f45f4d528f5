// The soul.md document model: the one reader of soul.md (front matter, numbered
// sections, tone, title, name) and the rules that judge a parsed document's bedrock and
// soul ids. Parsing never fails: text outside the grammar yields absent values, empty
// maps or the fallback name "Unknown"; judging completeness is validate_bedrock's job.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvr_core/lifetime.hpp"
#include "kvr_core/result.hpp"

namespace kvr_core::soul {

// Keys with views into a document's text.
using Views = std::unordered_map<std::string, std::string_view>;

// A parsed soul.md. Built only by parse_soul_markdown. The document holds its text once,
// on the heap, and every text field is a view into it (or into a few values the
// document keeps beside it, such as section bodies rejoined without carriage returns),
// so parsing copies no long text. Moving or copying a document keeps the views valid:
// copies share the one text. The views live as long as some copy of the document does,
// so they are read only from a document that is kept: on a temporary the accessors are
// deleted, and clang warns where a view outlives the document it came from.
class SoulDocument {
 public:
  // Front matter "schema".
  std::optional<std::string_view> schema() const& KVR_LIFETIMEBOUND { return f_.schema; }
  std::optional<std::string_view> schema() && = delete;
  // Front matter "soul_id", comment cut off.
  std::optional<std::string_view> soul_id() const& KVR_LIFETIMEBOUND { return f_.soul_id; }
  std::optional<std::string_view> soul_id() && = delete;
  // Front matter "name", else title, else "Unknown".
  std::string_view name() const& KVR_LIFETIMEBOUND { return f_.name; }
  std::string_view name() && = delete;
  // Front matter "pronouns".
  std::optional<std::string_view> pronouns() const& KVR_LIFETIMEBOUND { return f_.pronouns; }
  std::optional<std::string_view> pronouns() && = delete;
  // Front matter "naming_lineage".
  std::optional<std::string_view> naming_lineage() const& KVR_LIFETIMEBOUND {
    return f_.naming_lineage;
  }
  std::optional<std::string_view> naming_lineage() && = delete;
  // Front matter "role".
  std::optional<std::string_view> role() const& KVR_LIFETIMEBOUND { return f_.role; }
  std::optional<std::string_view> role() && = delete;
  // Front matter "operator" (a C++ keyword).
  std::optional<std::string_view> operator_() const& KVR_LIFETIMEBOUND { return f_.operator_; }
  std::optional<std::string_view> operator_() && = delete;
  // Every front-matter key (lower case) with its value.
  const Views& frontmatter() const& KVR_LIFETIMEBOUND { return f_.frontmatter; }
  const Views& frontmatter() && = delete;
  // Section bodies by heading number as written ("1", "06", ...) and "tone".
  const Views& sections() const& KVR_LIFETIMEBOUND { return f_.sections; }
  const Views& sections() && = delete;
  // The label given by the caller (a path, "soul.md", ...).
  const std::string& source() const& KVR_LIFETIMEBOUND { return f_.source; }
  const std::string& source() && = delete;
  // The whole markdown text as passed in.
  std::string_view raw() const& KVR_LIFETIMEBOUND { return f_.raw; }
  std::string_view raw() && = delete;

  // The whole text, moved out when no copy of the document shares it and copied
  // otherwise; the document is left empty, since its views would outlive the text.
  std::string take_text() &&;

 private:
  friend SoulDocument parse_owned_soul_markdown(std::string&& markdown, std::string_view source);
  struct Fields {
    std::optional<std::string_view> schema;
    std::optional<std::string_view> soul_id;
    std::string_view name;
    std::optional<std::string_view> pronouns;
    std::optional<std::string_view> naming_lineage;
    std::optional<std::string_view> role;
    std::optional<std::string_view> operator_;
    Views frontmatter;
    Views sections;
    std::string source;
    std::string_view raw;
  };
  struct Storage;
  Fields f_;
  std::shared_ptr<Storage> storage_;
};

// Reads a whole file as UTF-8 and parses it; the source label is the path as display
// text. Fails with an Io error when the file cannot be read, or with the Io text
// "stream did not contain valid UTF-8". A byte-order mark is kept in `raw`.
Result<SoulDocument> read_soul_file(const std::filesystem::path& path);
// The same over a file's bytes already read, labelled `source`.
Result<SoulDocument> read_soul_text(std::string&& contents, std::string_view source);

SoulDocument parse_soul_markdown(std::string_view markdown, std::string_view source);
// The same, keeping the given text as `raw` without copying it.
SoulDocument parse_owned_soul_markdown(std::string&& markdown, std::string_view source);

// The first ```yaml / ```yml block's "key: value" lines; keys lower-cased, later keys win.
std::unordered_map<std::string, std::string> parse_frontmatter(std::string_view markdown);
// Section bodies (trimmed) by key; the last of two equal headings wins.
std::unordered_map<std::string, std::string> extract_sections(std::string_view markdown);
// The first level-one heading's text, trimmed.
std::optional<std::string> title_from_markdown(std::string_view markdown);
// The section's body trimmed, or "" when the document has no such section; a view into
// the document, so never taken from a temporary one.
std::string_view section_or_empty(const SoulDocument& doc KVR_LIFETIMEBOUND, std::string_view key);
std::string_view section_or_empty(SoulDocument&& doc, std::string_view key) = delete;

// ---- Bedrock validation and soul id rules ----------------------------------------------

// Outcome of validate_bedrock.
struct ValidateBedrock {
  std::vector<std::string> errors;    // "REFUSED: ..." sentences in check order
  std::vector<std::string> warnings;  // one vague-axiom warning per vague item of §6
  bool ok = false;                    // errors.empty()
};

// Checks name, pronouns, naming lineage, sections 1, 2, 6, 9, the axiom count of §6
// and the exemplars of §9; warns about vague numbered items of §6.
ValidateBedrock validate_bedrock(const SoulDocument& doc);
// Numbered items ("1. ...") and hyphen-bold items ("- **...") of a section body.
std::size_t count_axioms(std::optional<std::string_view> section);
// "### Exemplar N" headings, else one for "**Context:**", else one for >= 80 bytes.
std::size_t count_exemplars(std::optional<std::string_view> section);
// True for an item (trimmed) shorter than 24 bytes or opening with a vague phrase.
bool is_vague_axiom(std::string_view item);
// "soul_" followed by exactly 12 lower-case hexadecimal digits, nothing else. Every
// command and check that takes a soul id from outside applies this one test.
bool is_valid_soul_id(std::string_view text);
// The reason given, wherever an id is refused, for a text that fails is_valid_soul_id.
inline constexpr std::string_view MALFORMED_SOUL_ID = "soul_id must match soul_[0-9a-f]{12}";
// What follows the id on a stamped "soul_id:" line.
inline constexpr std::string_view STAMP_COMMENT = "  # assigned at kvr init-soul";
// Replaces the rest of the first "soul_id:" line by the id and STAMP_COMMENT; returns
// the text unchanged when there is no such line.
std::string stamp_soul_id(std::string_view markdown, std::string_view soul_id);
// stamp_soul_id(markdown, soul_id) == markdown, without building the stamped text.
bool is_stamped(std::string_view markdown, std::string_view soul_id);

}  // namespace kvr_core::soul
