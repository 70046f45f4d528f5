/*
 * Tests the soul module: front-matter reading, section extraction, name derivation, field
 * accessors, how document views hold up when moved or copied, file reading with its UTF-8 check,
 * bedrock validation with its refusals and warnings, soul id form and stamping. Most tests are
 * tables of case structs; each case's label is streamed after the assertion so a failure names its
 * case. The last test builds random texts and checks that the parser's results match the groups
 * that reference regexes capture on the same text.
 */
#include "kvr_core/soul.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvr_core/regex.hpp"
#include "kvr_core/text.hpp"
#include "testutil.hpp"

namespace {

using namespace kvr_core::soul;

using Map = std::map<std::string, std::string>;

// Copies the parser's unordered map into an ordered one, so equality ignores hash order and
// failure output lists keys in sorted order.
Map sorted(const std::unordered_map<std::string, std::string>& m) {
  return Map(m.begin(), m.end());
}

// ---- Front matter ---------------------------------------------------------------------

// A markdown text and the map that a reader derives from it.
struct MapCase {
  // Label printed after each failing EXPECT so the table row can be found.
  const char* what;
  std::string markdown;
  Map expected;
};

TEST(SoulTest, FrontmatterGrammar) {
  // A block opens only on a lower-case yaml or yml fence followed directly by a line feed, so
  // upper case, a trailing blank or CRLF give an empty map. Only the first block is read. For
  // soul_id alone, two blanks before the number sign strip the comment. A matching pair of quotes
  // is stripped once. Keys must start with a letter or underscore, and lines are trimmed first, so
  // an indented line still counts.
  const MapCase cases[] = {
      {"no block", "# River\nname: x\n", {}},
      {"upper-case word", "```YAML\nname: A\n```\n", {}},
      {"blank after word", "```yaml \nname: A\n```\n", {}},
      {"crlf lines", "```yaml\r\nname: A\r\n```\r\n", {}},
      {"yml", "```yml\nname: A\n```", {{"name", "A"}}},
      {"first block only", "```yaml\na: 1\n```\n```yaml\nb: 2\n```\n", {{"a", "1"}}},
      {"block after a heading", "## 1 - One\n```yaml\na: 1\n```\n", {{"a", "1"}}},
      {"case-folded keys, later wins", "```yaml\nName: A\nNAME: B\n```", {{"name", "B"}}},
      {"soul_id comment after two blanks",
       "```yaml\nsoul_id: soul_abc  # assigned\n```",
       {{"soul_id", "soul_abc"}}},
      {"soul_id comment after one blank", "```yaml\nsoul_id: x # c\n```", {{"soul_id", "x # c"}}},
      {"comment on other keys stays", "```yaml\nrole: a  # c\n```", {{"role", "a  # c"}}},
      {"quotes",
       "```yaml\na: \"q\"\nb: 'q'\nc: \"\nd: \"q'\ne: \" in \"\nf: \"\"\ng: \"\"q\"\"\n```",
       {{"a", "q"},
        {"b", "q"},
        {"c", "\""},
        {"d", "\"q'"},
        {"e", " in "},
        {"f", ""},
        {"g", "\"q\""}}},
      {"lines that are not entries",
       "```yaml\n# note: x\nbad-key: 1\n- item: 2\n  indented: 3\nno colon\n9a: 4\n_ok: 5\n```",
       {{"indented", "3"}, {"_ok", "5"}}},
      {"space before colon, empty value", "```yaml\nname  :\n```", {{"name", ""}}},
  };
  // Each case runs independently; a failure reports the case's label.
  for (const auto& c : cases)
    EXPECT_EQ(sorted(parse_frontmatter(c.markdown)), c.expected) << c.what;
}

// ---- Sections --------------------------------------------------------------------------

TEST(SoulTest, SectionHeadings) {
  // A heading opens a section only when it has one blank after the hashes, a number, one of the
  // three dashes and a title. Anything else stays in the body of the section before it. A fence
  // gives no protection. Each body is trimmed as a whole, so its first line loses its indent while
  // later lines keep theirs. The tone heading is keyed "tone" regardless of case.
  const MapCase cases[] = {
      {"em dash, en dash, hyphen",
       "## 1 — A\na\n## 2 – B\nb\n## 3 - C\nc\n",
       {{"1", "a"}, {"2", "b"}, {"3", "c"}}},
      {"headings that open nothing",
       "## 1 - A\na\n## 2: B\n##3 - C\n### 4 - D\n## 5 -\n ## 6 - F\n## Notes\n",
       {{"1", "a\n## 2: B\n##3 - C\n### 4 - D\n## 5 -\n ## 6 - F\n## Notes"}}},
      {"one blank after the dash is a title", "## 7 - \nseven", {{"7", "seven"}}},
      {"number as written", "## 06 - A\nx\n## 6 - B\ny\n", {{"06", "x"}, {"6", "y"}}},
      {"non-ASCII digit", "## \xD9\xA3 - Three\nx\n", {{"\xD9\xA3", "x"}}},
      {"tone in any case", "## tone MARKER\ncalm\n", {{"tone", "calm"}}},
      {"Markers is not the tone heading",
       "## 1 - A\n## Tone Markers\nx\n",
       {{"1", "## Tone Markers\nx"}}},
      {"numbered heading titled Tone Marker", "## 5 - Tone Marker\nx\n", {{"5", "x"}}},
      {"text before the first heading dropped; inner layout kept",
       "# Title\nintro\n## 1 - A\n\n\n  indented\n\n  more\n\n\n",
       {{"1", "indented\n\n  more"}}},
      {"crlf bodies joined by line feeds", "## 1 - A\r\nx\r\ny\r\n", {{"1", "x\ny"}}},
      {"last of equal headings wins", "## 1 - A\nfirst\n## 1 - B\nsecond\n", {{"1", "second"}}},
      {"empty section", "## 1 - A\n\n  \n## 2 - B\n", {{"1", ""}, {"2", ""}}},
      {"headings inside a fence", "## 1 - A\n```\n## 2 - B\n```\n", {{"1", "```"}, {"2", "```"}}},
  };
  // Compared through sorted so hash order does not matter.
  for (const auto& c : cases) EXPECT_EQ(sorted(extract_sections(c.markdown)), c.expected) << c.what;
}

// ---- Title and name ---------------------------------------------------------------------

struct NameCase {
  const char* what;
  std::string markdown;
  std::string name;
};

// A front-matter name wins even when it is empty. Otherwise the first level-one title is trimmed
// and a .soul.md suffix, in any case and with blanks before it, is removed. With neither, the name
// is "Unknown". The title search also sees lines inside the yaml fence, so a "# draft" comment
// there is taken as the title.
TEST(SoulTest, NameDerivation) {
  const NameCase cases[] = {
      {"nothing", "plain text", "Unknown"},
      {"front-matter name wins", "# Title\n```yaml\nname: River\n```", "River"},
      {"empty front-matter name", "# Title\n```yaml\nname:\n```", ""},
      {"title", "intro\n#   Stone  \n", "Stone"},
      {"suffix removed", "# River.SOUL.md\n", "River"},
      {"suffix in any case", "# River .soul.MD\n", "River"},
      {"suffix only", "# .SOUL.md\n", ""},
      {"suffix not at the end", "# River.SOUL.md draft\n", "River.SOUL.md draft"},
      {"lone number sign takes the next text", "#\n\n  Brook\n", "Brook"},
      {"level two is not a title", "## River\n", "Unknown"},
      {"yaml comment before the real title", "```yaml\n# draft\npronouns: she\n```\n# River\n",
       "draft"},
  };
  for (const auto& c : cases) {
    // The second argument becomes the document's source label, as DocumentFields checks.
    const SoulDocument doc = parse_soul_markdown(c.markdown, "t");
    EXPECT_EQ(doc.name(), c.name) << c.what;
  }
}

// Each named front-matter key has its own accessor, and other keys stay reachable through
// frontmatter(); raw() gives back the exact input text.
TEST(SoulTest, DocumentFields) {
  const std::string md =
      "```yaml\nschema: quorvane.soul.v0\nsoul_id: pending\npronouns: she/her\n"
      "naming_lineage: From the river.\nrole: guide\noperator: Ann\ndiminutive: Riv\n```\n"
      "# River\n## 1 - Core\ncore text\n";
  const SoulDocument doc = parse_soul_markdown(md, "label.md");
  EXPECT_EQ(doc.schema(), "quorvane.soul.v0");
  EXPECT_EQ(doc.soul_id(), "pending");
  EXPECT_EQ(doc.name(), "River");
  EXPECT_EQ(doc.pronouns(), "she/her");
  EXPECT_EQ(doc.naming_lineage(), "From the river.");
  EXPECT_EQ(doc.role(), "guide");
  EXPECT_EQ(doc.operator_(), "Ann");
  EXPECT_EQ(doc.frontmatter().at("diminutive"), "Riv");
  EXPECT_EQ(doc.source(), "label.md");
  EXPECT_EQ(doc.raw(), md);
  EXPECT_EQ(section_or_empty(doc, "1"), "core text");
  EXPECT_EQ(section_or_empty(doc, "2"), "");

  // An empty text yields no keys and no sections, and every optional accessor is empty.
  const SoulDocument bare = parse_soul_markdown("", "x");
  EXPECT_TRUE(bare.frontmatter().empty());
  EXPECT_TRUE(bare.sections().empty());
  // The optional accessors convert to bool, so one false check covers all six.
  EXPECT_FALSE(bare.schema() || bare.soul_id() || bare.pronouns() || bare.naming_lineage() ||
               bare.role() || bare.operator_());
}

// The document's views must survive what callers do with it: moves (a short text lives
// inside the string object, so it must not move with the document), copies outliving
// the original, and the values that are not spans of the text (bodies rejoined without
// carriage returns, the fallback name).
TEST(SoulTest, DocumentViewsSurviveMovesAndCopies) {
  // Expected values for one text: its derived name, its front-matter value for "a", and its
  // section 1 body.
  struct Case {
    const char* what;
    std::string markdown;
    std::string name, frontmatter_a, section_1;
  } cases[] = {
      {"tiny front matter", "```yml\na: b\n```", "Unknown", "b", ""},
      {"tiny section", "# Ri\n## 1 - A\nx", "Ri", "", "x"},
      {"crlf section", "## 1 - A\r\nx\r\n\r\ny\r\n", "Unknown", "", "x\n\ny"},
      {"long text",
       "```yaml\na: " + std::string(300, 'v') + "\n```\n# River.soul.md\n## 1 - A\n" +
           std::string(300, 's'),
       "River", std::string(300, 'v'), std::string(300, 's')},
  };
  // Checks every kind of view: raw text, derived name, a front-matter value and a section body.
  auto expect_fields = [](const SoulDocument& doc, const Case& c) {
    EXPECT_EQ(doc.raw(), c.markdown) << c.what;
    EXPECT_EQ(doc.name(), c.name) << c.what;
    EXPECT_EQ(doc.frontmatter().count("a") ? doc.frontmatter().at("a") : "", c.frontmatter_a)
        << c.what;
    EXPECT_EQ(section_or_empty(doc, "1"), c.section_1) << c.what;
  };
  for (const auto& c : cases) {
    SoulDocument doc = parse_soul_markdown(c.markdown, "t");
    // After the move, the views of moved must point into storage that moved owns, not into doc's
    // old string object.
    SoulDocument moved = std::move(doc);
    // Storage that had moved along would now be overwritten in place.
    doc = parse_soul_markdown(std::string(c.markdown.size(), '#'), "t");
    expect_fields(moved, c);

    // The copy outlives both the moved document and gone, so it must hold text of its own or share
    // it.
    std::optional<SoulDocument> copy = moved;
    { SoulDocument gone = std::move(moved); }
    expect_fields(*copy, c);

    // A shared text is copied out and leaves the other copy whole; the last owner's
    // text is moved out.
    SoulDocument other = *copy;
    // take_text needs an rvalue. Here the text is still shared with copy, so it is copied out and
    // other is left empty.
    EXPECT_EQ(std::move(other).take_text(), c.markdown) << c.what;
    EXPECT_TRUE(other.raw().empty() && other.sections().empty()) << c.what;
    expect_fields(*copy, c);
    // Pointer to the text's bytes before the last owner gives it up.
    const char* bytes = copy->raw().data();
    const std::string taken = std::move(*copy).take_text();
    EXPECT_EQ(taken, c.markdown) << c.what;
    // Only texts longer than a short-string buffer keep their heap buffer through a move, so the
    // pointer check is limited to them.
    if (c.markdown.size() > 100) {
      EXPECT_EQ(taken.data(), bytes) << c.what;
    }
  }
}

// ---- Reading files ----------------------------------------------------------------------

class SoulFileTest : public ::testing::Test {
 protected:
  // Writes bytes to a file in the scratch folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    kvr_test::write_bytes(path, bytes);
    return path;
  }
  // Declared before dir_ because members initialise in declaration order, and dir_ reads
  // scratch_.path().
  kvr_test::ScratchDir scratch_{"kvr-soul"};
  std::filesystem::path dir_ = scratch_.path();
};

// A leading byte-order mark passes the UTF-8 check and stays in raw(). An empty file still reads,
// with the fallback name.
TEST_F(SoulFileTest, ReadsUtf8AndRefusesEverythingElse) {
  auto doc = read_soul_file(write("ok.md", "\xEF\xBB\xBF# River\n"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->raw(), "\xEF\xBB\xBF# River\n");  // byte-order mark kept
  EXPECT_EQ(doc->source(), (dir_ / "ok.md").string());

  auto empty = read_soul_file(write("empty.md", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name(), "Unknown");

  // One invalid byte makes the read fail with an Io error rather than a parsed document.
  auto bad = read_soul_file(write("bad.md", "# River\xFF\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), kvr_core::KvrError::Kind::Io);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");

  // A missing file gives a not-found error carrying the operating system's message and number.
  auto missing = read_soul_file(dir_ / "missing.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // The literal is split because a hex escape would otherwise run on into "b". The invalid byte in
  // the file name appears in source() as the replacement character's UTF-8 bytes.
  auto label =
      read_soul_file(write("a\xFF"
                           "b.md",
                           "# R\n"));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->source(), (dir_ / "a").string() +
                                 "\xEF\xBF\xBD"
                                 "b.md");
}

// ---- Bedrock validation ------------------------------------------------------------------

std::string soul_md(const std::string& frontmatter, const std::string& six,
                    const std::string& nine) {
  // Builds a document with title River and sections 1, 2, 6 and 9. Only the front matter and the
  // bodies of 6 and 9 vary.
  return "```yaml\n" + frontmatter + "```\n# River\n## 1 - Core\ncore\n## 2 - Relation\nrel\n" +
         "## 6 - Axioms\n" + six + "\n## 9 - Exemplars\n" + nine + "\n";
}

// Front matter with name, pronouns and lineage, enough for no identity refusal.
const std::string GOOD_FM = "name: River\npronouns: she/her\nnaming_lineage: From the river.\n";
// Three bold numbered refusals, each long enough and specific enough to draw neither a refusal nor
// a vague warning.
const std::string GOOD_SIX =
    "1. **Never claim to be human in any conversation**\n"
    "2. **Never share private data without consent**\n"
    "3. **Never invent sources for factual claims**\n";
// One exemplar heading with context and output, enough for section 9.
const std::string GOOD_NINE = "### Exemplar 1\n**Context:** a\n**Output:** b\n";

// Identity refusals come first, then the four missing sections, then the axiom and exemplar
// counts. No name refusal appears because an empty document's name is "Unknown".
TEST(SoulTest, EmptyDocumentRefusalsInOrder) {
  const auto v = validate_bedrock(parse_soul_markdown("", "x"));
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.errors,
            (std::vector<std::string>{
                "REFUSED: pronouns are required in identity frontmatter",
                "REFUSED: naming_lineage is required (≥1 sentence)",
                "REFUSED: bedrock section §1 is missing or empty",
                "REFUSED: bedrock section §2 is missing or empty",
                "REFUSED: bedrock section §6 is missing or empty",
                "REFUSED: bedrock section §9 is missing or empty",
                "REFUSED: §6 negative axioms require ≥3 specific refusals (found 0)",
                "REFUSED: §9 canonical exemplars require ≥1 real moment (context + output)",
            }));
  // An empty document has no axioms to judge, so no warnings appear.
  EXPECT_TRUE(v.warnings.empty());
}

struct ValidationCase {
  const char* what;
  std::string frontmatter;
  std::string six;
  std::string nine;
  std::vector<std::string> errors;
};

// The table fixes these rules. An explicitly empty name is refused. Blank or empty pronouns are
// refused. A one-word lineage passes but "..." and "?!" fail. Only "N. " items with text and "-
// **" items count as axioms. Section 9 passes with a context marker or at least 80 bytes of text.
TEST(SoulTest, ValidationChecks) {
  const std::string pronouns = "REFUSED: pronouns are required in identity frontmatter";
  const std::string lineage = "REFUSED: naming_lineage is required (≥1 sentence)";
  const ValidationCase cases[] = {
      {"complete", GOOD_FM, GOOD_SIX, GOOD_NINE, {}},
      {"empty name",
       "name: \"\"\npronouns: she\nnaming_lineage: R\n",
       GOOD_SIX,
       GOOD_NINE,
       {"REFUSED: name is required in identity frontmatter"}},
      {"blank pronouns",
       "name: R\npronouns: \"   \"\nnaming_lineage: R\n",
       GOOD_SIX,
       GOOD_NINE,
       {pronouns}},
      {"quoted empty pronouns",
       "name: R\npronouns: \"\"\nnaming_lineage: R\n",
       GOOD_SIX,
       GOOD_NINE,
       {pronouns}},
      {"one word lineage",
       "name: R\npronouns: she\nnaming_lineage: River\n",
       GOOD_SIX,
       GOOD_NINE,
       {}},
      {"only full stops",
       "name: R\npronouns: she\nnaming_lineage: ...\n",
       GOOD_SIX,
       GOOD_NINE,
       {lineage}},
      {"marks only",
       "name: R\npronouns: she\nnaming_lineage: ?!\n",
       GOOD_SIX,
       GOOD_NINE,
       {lineage}},
      {"blank, stop, blank",
       "name: R\npronouns: she\nnaming_lineage: \" . \"\n",
       GOOD_SIX,
       GOOD_NINE,
       {}},
      {"two numbered and one hyphen-bold",
       GOOD_FM,
       "1. Never lie about anything at all\n2. Never harm anyone at all\n- **Never x**",
       GOOD_NINE,
       {}},
      {"bare numbers and glued bold do not count",
       GOOD_FM,
       "1. Never lie about anything at all\n2.\n3.**Never glue**\n- Never plain",
       GOOD_NINE,
       {"REFUSED: §6 negative axioms require ≥3 specific refusals (found 1)"}},
      {"context marker", GOOD_FM, GOOD_SIX, "**Context:** only", {}},
      {"79 bytes of text",
       GOOD_FM,
       GOOD_SIX,
       std::string(79, 'x'),
       {"REFUSED: §9 canonical exemplars require ≥1 real moment (context + output)"}},
      {"80 bytes of text", GOOD_FM, GOOD_SIX, std::string(80, 'x'), {}},
  };
  for (const auto& c : cases) {
    // Every case shares the same title and sections 1 and 2 through soul_md.
    const auto v =
        validate_bedrock(parse_soul_markdown(soul_md(c.frontmatter, c.six, c.nine), "t"));
    EXPECT_EQ(v.errors, c.errors) << c.what;
    // ok depends on errors alone; warnings never clear it.
    EXPECT_EQ(v.ok, c.errors.empty()) << c.what;
  }
}

// A missing section 6 gives both its missing-section refusal and the axiom count of zero.
TEST(SoulTest, MissingSectionSixGivesTwoRefusals) {
  const auto v = validate_bedrock(parse_soul_markdown(
      "```yaml\n" + GOOD_FM + "```\n## 1 - A\na\n## 2 - B\nb\n## 9 - E\n" + GOOD_NINE, "t"));
  EXPECT_EQ(v.errors, (std::vector<std::string>{
                          "REFUSED: bedrock section §6 is missing or empty",
                          "REFUSED: §6 negative axioms require ≥3 specific refusals (found 0)"}));
}

// An exemplar heading needs three or more hashes, a blank and "exemplar" in any case. An absent or
// blank body counts zero. Axiom items may be indented, and a tab after "10." counts as the blank.
TEST(SoulTest, CountsExemplarHeadings) {
  EXPECT_EQ(count_exemplars("### Exemplar 1\nx\n### Exemplar 2\ny"), 2u);
  EXPECT_EQ(count_exemplars("#### exemplar 3"), 1u);
  EXPECT_EQ(count_exemplars("###Exemplar 1"), 0u);
  EXPECT_EQ(count_exemplars(std::nullopt), 0u);
  EXPECT_EQ(count_exemplars("   "), 0u);
  EXPECT_EQ(count_axioms(std::nullopt), 0u);
  EXPECT_EQ(count_axioms("  1. a\n\n- **b\n10.\tc"), 3u);
}

// Length is measured in bytes: 23 is vague and 24 is not, and 13 two-byte characters (26 bytes)
// pass. Phrases match case-insensitively and across runs of blanks, but "kindly" and "helpful" do
// not match "kind" and "help". Items are trimmed before the phrases are checked.
TEST(SoulTest, VagueAxioms) {
  struct Case {
    std::string item;
    bool vague;
  } cases[] = {
      {std::string(23, 'x'), true},
      {std::string(24, 'x'), false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9",
       false},  // 13 characters, 26 bytes
      {"Be   KIND to everyone around me always", true},
      {"be kindly disposed toward all the users", false},
      {"help people avoid harm at every moment", true},
      {"helpful answers only, with sources cited", false},
      {"Always try to answer truthfully", true},
      {"do the right thing whenever it matters", true},
      {"be ethical about every single answer", true},
      {"   help    " + std::string(30, 'x'), true},  // trimmed before the phrases
  };
  for (const auto& c : cases) EXPECT_EQ(is_vague_axiom(c.item), c.vague) << c.item;
}

// Each warning quotes the item as captured from between the bold markers, inner blanks included.
// It cuts the item at 60 bytes and always appends an ellipsis. Here the hyphen-bold line produces
// no warning.
TEST(SoulTest, VagueWarningsShowTheItemAsCaptured) {
  const std::string seventy = "be good " + std::string(62, 'y');
  const std::string six = "1. **" + seventy +
                          "**\n- **be nice to everyone, every day, always**\n"
                          "2. ** be nice to all the people in the world **\n3. Never lie at all";
  const auto v = validate_bedrock(parse_soul_markdown(soul_md(GOOD_FM, six, GOOD_NINE), "t"));
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.warnings,
            (std::vector<std::string>{
                "vague axiom detected: \"" + seventy.substr(0, 60) + "…\" — be specific",
                "vague axiom detected: \" be nice to all the people in the world …\" — be specific",
                "vague axiom detected: \"Never lie at all…\" — be specific",
            }));
  // A document with refusals still gets its warnings.
  const auto refused =
      validate_bedrock(parse_soul_markdown(soul_md("name: R\n", "1. short", GOOD_NINE), "t"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.warnings.size(), 1u);
}

// ---- Soul ids ---------------------------------------------------------------------------

TEST(SoulTest, SoulIdForm) {
  // A valid id is exactly "soul_" and twelve lower-case hex digits, with nothing before or after
  // it.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"soul_0123456789ab", true},
      {"soul_0123456789aB", false},
      {"soul_0123456789a", false},
      {"soul_0123456789abc", false},
      {" soul_0123456789ab", false},
      {"soul_0123456789ab\n", false},
      {"soul_0123456789ag", false},
      {"", false},
      {"soul_ffffffffffff", true},
      {"soul_0123456789AB", false},
      {"Soul_0123456789ab", false},
      {"sol_0123456789ab", false},
      {"soul-0123456789ab", false},
      {"soul_", false},
      {std::string("soul_0123456789a\0", 17), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_soul_id(c.text), c.valid) << c.text;
}

// Only the first line starting at column zero with the lower-case key soul_id: is stamped. Its
// value, any old comment and its carriage return become the id plus c. When the value is empty,
// the blank run after the colon crosses line feeds, so the stamp lands on the next line. A line
// whose rest is not valid UTF-8 is passed over.
TEST(SoulTest, StampSoulId) {
  const std::string x = "soul_0123456789ab";
  const std::string y = "soul_ba9876543210";
  const std::string c = "  # assigned at kvr init-soul";
  struct Case {
    const char* what;
    std::string in, id, out;
  } cases[] = {
      {"pending", "a\nsoul_id: pending\nb\n", x, "a\nsoul_id: " + x + c + "\nb\n"},
      {"already stamped", "soul_id: " + x + c + "\n", x, "soul_id: " + x + c + "\n"},
      {"other id", "soul_id: " + x + c + "\n", y, "soul_id: " + y + c + "\n"},
      {"first line only", "soul_id: a\nsoul_id: b\n", x, "soul_id: " + x + c + "\nsoul_id: b\n"},
      {"indented", "  soul_id: a\n", x, "  soul_id: a\n"},
      {"upper-case key", "SOUL_ID: a\n", x, "SOUL_ID: a\n"},
      {"no line", "name: River\n", x, "name: River\n"},
      {"carriage return replaced", "soul_id: a\r\nname: R\r\n", x,
       "soul_id: " + x + c + "\nname: R\r\n"},
      {"empty value takes the next line", "soul_id:\nname: River\n", x,
       "soul_id:\n" + x + c + "\n"},
      {"key not at line start", "note soul_id: a\n", x, "note soul_id: a\n"},
      {"a later line at line start", "note soul_id: a\nsoul_id: b\n", x,
       "note soul_id: a\nsoul_id: " + x + c + "\n"},
      {"inside a fenced block", "```yaml\nsoul_id: a\n```\n", x,
       "```yaml\nsoul_id: " + x + c + "\n```\n"},
      {"old comment replaced", "soul_id: a  # old\n", x, "soul_id: " + x + c + "\n"},
      {"last line without a line feed", "a\nsoul_id: b", x, "a\nsoul_id: " + x + c},
      {"crlf text, several lines", "a\r\nsoul_id: b\r\nsoul_id: c\r\n", x,
       "a\r\nsoul_id: " + x + c + "\nsoul_id: c\r\n"},
      {"non-ASCII blank in the run",
       "soul_id:\xC2\xA0"
       "a\n",
       x, "soul_id:\xC2\xA0" + x + c + "\n"},
      {"run across lines reaches the next key", "soul_id:\n\nsoul_id: b\n", x,
       "soul_id:\n\n" + x + c + "\n"},
      // A run of white space up to the end gives back its last character that is not a
      // line feed; line feeds alone match nothing.
      {"blanks up to the end", "soul_id:  \t", x, "soul_id:  " + x + c},
      {"blank and line feed up to the end", "soul_id: \n", x, "soul_id:" + x + c + "\n"},
      {"multi-byte blank last", "soul_id:\xC2\x85\n\n", x, "soul_id:" + x + c + "\n\n"},
      {"line feeds up to the end", "soul_id:\n\n", x, "soul_id:\n\n"},
      {"rest not valid UTF-8", "soul_id: \xFF\nsoul_id: b\n", x,
       "soul_id: \xFF\nsoul_id: " + x + c + "\n"},
  };
  for (const auto& t : cases) {
    // Stamping is idempotent on the stamped output, which the is_stamped check below relies on.
    EXPECT_EQ(stamp_soul_id(t.in, t.id), t.out) << t.what;
    // is_stamped answers whether stamping would change nothing, for every case and for
    // the stamped result itself.
    EXPECT_EQ(is_stamped(t.in, t.id), t.out == t.in) << t.what;
    EXPECT_EQ(is_stamped(t.out, t.id), stamp_soul_id(t.out, t.id) == t.out) << t.what;
  }
  // A trailing blank, or an id without the comment, means stamping would still change the line, so
  // neither counts as stamped.
  EXPECT_FALSE(is_stamped("soul_id: " + x + c + " \n", x));
  EXPECT_FALSE(is_stamped("soul_id: " + x + "\n", x));
}

// The parser takes some groups from match bounds or from shorter patterns instead of
// capturing over long matches; on random texts that must give what the capture gives.
TEST(SoulTest, GroupsFromBoundsEqualCapturedGroups) {
  using kvr_core::regex::Regex;
  // Reference patterns: title lines, numbered section headings, the yaml fence and key-value
  // lines.
  const Regex title = Regex::fixed("(?m)^#\\s+(.+?)\\s*$");
  const Regex section = Regex::fixed("^##\\s+(\\d+)\\s*[—–-]\\s*(.+?)\\s*$");
  const Regex fence = Regex::fixed("```ya?ml\\n([\\s\\S]*?)\\n```");
  const Regex kv = Regex::fixed("(?i)^([a-z_][a-z0-9_]*)\\s*:\\s*(.*)$");
  // Pieces that form headings, fences, keys, dashes, CRLF and multi-byte characters when joined at
  // random.
  const char* pieces[] = {
      "#", "##",       " ",         "\n",    "\r\n",         "a",        "K",  "1", "-", "—", ":",
      "_", "```yml\n", "```yaml\n", "\n```", "\xE3\x80\x80", "\xD9\xA3", "x y"};
  // A fixed seed makes each random text, and so any failure, reproducible.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string md;
    // Texts join from zero to eleven pieces.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) md += pieces[rng() % std::size(pieces)];

    // The expected title is the first title match's group, trimmed, or none.
    auto t = title.find(md);
    EXPECT_EQ(
        title_from_markdown(md),
        t ? std::optional<std::string>(std::string(kvr_core::text::trim(t->group_or_empty(1))))
          : std::nullopt)
        << md;

    // Rebuilds the front matter by the reference rules: first fence only, trimmed lines, blank and
    // number-sign lines skipped, one matching quote pair stripped, lower-cased keys, and later
    // keys winning.
    std::unordered_map<std::string, std::string> expected_fm;
    if (auto block = fence.find(md)) {
      for (auto raw : kvr_core::text::split_lines(block->group_or_empty(1))) {
        auto line = kvr_core::text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        auto m = kv.find(line);
        if (!m) continue;
        std::string value(kvr_core::text::trim(m->group_or_empty(2)));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        expected_fm.insert_or_assign(kvr_core::text::to_lower_full(m->group_or_empty(1)), value);
      }
    }
    // Texts with a soul_id key are skipped, because its comment rule differs from the plain
    // capture.
    if (expected_fm.count("soul_id") == 0) {  // the comment rule is tested above
      EXPECT_EQ(parse_frontmatter(md), expected_fm) << md;
    }

    // A line that the heading pattern matches on its own must, followed by a body, open a section
    // under the captured number.
    for (auto line : kvr_core::text::split_lines(md)) {
      auto m = section.find(line);
      auto got = extract_sections(std::string(line) + "\nbody");
      if (m) {
        EXPECT_EQ(got.count(std::string(m->group_or_empty(1))), 1u) << line;
      }
    }
  }
}

}  // namespace
