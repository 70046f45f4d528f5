/*
 * Tests for Studio's authoring layer: per-field text checks, the whitespace and Markdown escaping
 * helpers, rendering of a draft into soul.md text, `author_in`'s verdicts and the compact JSON
 * form of a draft. Drafts come from JSON fixtures decoded by `decode_author_draft`, and rendering
 * tests compare them byte for byte with stored `.pending.soul.md` files rendered with the
 * placeholder id "pending". Most `author_in` tests start from the complete fixture, change one
 * field and check which refusal appears first, so the order of messages is part of what is tested.
 */
#include "kvr_studio/authoring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvr_core/soul.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

using studio_test::parse_json;
using studio_test::read_bytes;

// Fixture folder with its trailing slash, so a fixture name and suffix can be appended directly.
const std::string DATA = std::string(KVR_TEST_DATA_DIR) + "/authoring/";

// A fixture that fails to decode records a non-fatal failure naming it and yields a default draft,
// so the calling test reports it rather than crashing.
AuthorDraft load_draft(const std::string& name) {
  auto draft = decode_author_draft(parse_json(read_bytes(DATA + name + ".draft.json")));
  EXPECT_TRUE(draft.has_value()) << name;
  return draft ? *draft : AuthorDraft{};
}

AuthorDraft complete_draft() { return load_draft("complete"); }

// Used to reach a limit exactly: `repeat("c", 4001)` is one byte past a 4000-character bound.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ---- validate_text ------------------------------------------------------------------

struct TextCase {
  // One `validate_text` call: the text, its character limit and the messages expected in order.
  std::string text;
  std::size_t max;
  std::vector<std::string> expected;
};

// Length counts characters, not bytes ("äöü" is six bytes but three characters), and each kind of
// problem is reported at most once, length before control characters.
TEST(ValidateText, LengthThenFirstControlCharacter) {
  const std::string too_long = "REFUSED: f exceeds 3 characters";
  const std::string control = "REFUSED: f contains unsupported control characters";
  const std::vector<TextCase> cases = {
      {"abc", 3, {}},
      {"abcd", 3, {too_long}},
      {"äöü", 3, {}},  // characters, not bytes
      {"a\tb\nc\rd", 10, {}},
      {std::string("a\0b", 3), 10, {control}},
      {"a\x7f", 10, {control}},
      {"a\u0085b", 10, {control}},  // C1 control
      {"a\u009f", 10, {control}},
      {"a\u00a0b", 10, {}},                          // no-break space is printable
      {"\x01\x02\x03\x04", 3, {too_long, control}},  // one of each, length first
      {"\x1b", 10, {control}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    validate_text(errors, "f", c.text, c.max);
    // The byte size is printed rather than the text, since the text may hold control characters.
    EXPECT_EQ(errors, c.expected) << "text of " << c.text.size() << " bytes";
    // The scan skips clean words of eight bytes: a control found at every offset.
    const bool has_control =
        std::find(c.expected.begin(), c.expected.end(), control) != c.expected.end();
    // The case text is padded with 17 bytes in total, shifted one byte per round, so it sits at
    // every offset of an eight-byte word; the limit of 99 keeps the length rule silent, leaving
    // only the control message (one or none).
    for (std::size_t pad = 0; pad < 17; ++pad) {
      std::vector<std::string> padded;
      validate_text(padded, "f", std::string(pad, 'x') + c.text + std::string(17 - pad, 'y'), 99);
      EXPECT_EQ(padded.size(), has_control ? 1u : 0u) << pad << " bytes before";
    }
  }
}

// `validate_text` appends: "earlier" stays first. 1001 letters plus a NUL is 1002 characters, so
// both messages follow.
TEST(ValidateText, AppendsToExistingList) {
  std::vector<std::string> errors = {"earlier"};
  validate_text(errors, "role", repeat("r", 1001) + std::string(1, '\0'), 1000);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"earlier", "REFUSED: role exceeds 1000 characters",
                                      "REFUSED: role contains unsupported control characters"}));
}

// ---- one_line, safe_block, blockquote ---------------------------------------------------

TEST(OneLine, SqueezesUnicodeWhiteSpace) {
  // Runs of any Unicode white space, including no-break space, ideographic space, line separator
  // and NEL, become one ASCII space and the ends are trimmed; nothing left yields the fallback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  River  \n\t Stone ", "River Stone"},
      {"a\u00a0\u3000b\u2028c", "a b c"},
      {"a\u0085b", "a b"},
      {"single", "single"},
      {"", "FALLBACK"},
      {" \r\n\t ", "FALLBACK"},
      {"é  ü", "é ü"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(one_line(input, "FALLBACK"), expected);
}

// Line endings become LF, blank lines at the ends are dropped while inner blank lines and
// indentation stay, and only unindented headings of level two or more and three-character fences
// gain a backslash; "# one", "#x" and two-character fences are left as they are.
TEST(SafeBlock, EscapesStructureAndKeepsInnerLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "FB"},
      {" \n\t ", "FB"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"\n\n  keep indent\n\nlast\n\n", "keep indent\n\nlast"},
      {"## h\n### h3\n# one\n#x\n  ## indented", "\\## h\n\\### h3\n# one\n#x\n  ## indented"},
      {"```yaml\n~~~\n``not\n~~not", "\\```yaml\n\\~~~\n``not\n~~not"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(safe_block(input, "FB"), expected);
}

// Every line, empty ones included, gets "> " and the same heading escape; input that is only white
// space becomes a quoted dash.
TEST(Blockquote, QuotesEveryLineIncludingEmptyOnes) {
  EXPECT_EQ(blockquote("x\r\n## y\r\rz"), "> x\n> \\## y\n> \n> z");
  EXPECT_EQ(blockquote(" \n "), "> —");
  EXPECT_EQ(blockquote("one"), "> one");
}

// ---- render_authored_markdown ---------------------------------------------------------

// Shared fixtures: each draft with the exact text rendered for the placeholder id.
class RenderFixture : public ::testing::TestWithParam<std::string> {};

// Each fixture must render exactly as its stored pending text.
TEST_P(RenderFixture, MatchesExpectedText) {
  const AuthorDraft draft = load_draft(GetParam());
  EXPECT_EQ(render_authored_markdown(draft, "pending"),
            read_bytes(DATA + GetParam() + ".pending.soul.md"));
}

// `author_in` stamps the real id; putting it into the pending text in place of the "soul_id:
// pending" line (its leading newline anchors a whole line) must give the final text exactly, so
// stamping changes nothing else.
TEST_P(RenderFixture, FinalTextDiffersOnlyInTheStampedIdLine) {
  const AuthorDraft draft = load_draft(GetParam());
  const std::string pending = render_authored_markdown(draft, "pending");
  const AuthorOut out = author_in(draft);
  const kvr_core::soul::SoulDocument doc = kvr_core::soul::parse_soul_markdown(out.markdown, "t");
  const std::string id(doc.soul_id().value_or(""));
  ASSERT_TRUE(kvr_core::soul::is_valid_soul_id(id)) << id;
  std::string expected = pending;
  const std::string line = "\nsoul_id: pending\n";
  expected.replace(expected.find(line), line.size(),
                   "\nsoul_id: " + id + "  # assigned at kvr init-soul\n");
  EXPECT_EQ(out.markdown, expected);
}

INSTANTIATE_TEST_SUITE_P(Drafts, RenderFixture,
                         ::testing::Values("complete", "empty", "whitespace", "markdown",
                                           "unicode"));

// An empty draft renders an "Untitled" title, dashes for identity fields and "Missing — seal will
// refuse." placeholders, and ends in exactly one newline.
TEST(Render, EmptyDraftShowsFallbacks) {
  const std::string md = render_authored_markdown(load_draft("empty"), "pending");
  EXPECT_EQ(md.substr(0, 20), "# Untitled.SOUL.md\n\n");
  EXPECT_NE(md.find("pronouns: —\nnaming_lineage: —\nrole: —\n"), std::string::npos);
  EXPECT_NE(md.find("### Bedrock commitments\n_Missing — seal will refuse._\n"), std::string::npos);
  EXPECT_NE(md.find("### Hard refusals\n_Missing — seal will refuse._\n"), std::string::npos);
  EXPECT_NE(md.find("## 9 — Canonical Exemplars\n\n_Missing — seal will refuse._\n"),
            std::string::npos);
  EXPECT_EQ(md.back(), '\n');
  EXPECT_NE(md.substr(md.size() - 2), "\n\n");
}

// Blank items are left out and the numbering counts only kept items: "c" is third, not fourth.
TEST(Render, NumbersKeptItemsOnly) {
  AuthorDraft draft = complete_draft();
  draft.axioms = {"a", "  ", "b", "c"};
  const std::string md = render_authored_markdown(draft, "pending");
  EXPECT_NE(md.find("### Bedrock commitments\n1. **a**\n2. **b**\n3. **c**\n\n"),
            std::string::npos);
}

// Text rendered with a real id already has its stamp and comment, so stamping it again leaves it
// unchanged.
TEST(Render, SoulIdSlotCarriesTheAssignedComment) {
  const std::string md = render_authored_markdown(complete_draft(), "soul_0123456789ab");
  EXPECT_NE(md.find("\nsoul_id: soul_0123456789ab  # assigned at kvr init-soul\n"),
            std::string::npos);
  EXPECT_EQ(kvr_core::soul::stamp_soul_id(md, "soul_0123456789ab"), md);
}

// An exemplar output that is only white space is quoted as a single dash.
TEST(Render, ExemplarWithBlankOutputQuotesADash) {
  AuthorDraft draft = complete_draft();
  draft.exemplars = {{"ctx", "  "}};
  const std::string md = render_authored_markdown(draft, "pending");
  EXPECT_NE(md.find("### Exemplar 1\n\n**Context:** ctx\n\n**Output:**\n\n> —\n"),
            std::string::npos);
}

// ---- author_in ------------------------------------------------------------------------

TEST(AuthorIn, CompleteDraftIsReadyToSeal) {
  // The id preview is "soul_" followed by the first twelve characters of the 64-character bedrock
  // hash, hence `substr(5)` against `substr(0, 12)`.
  const AuthorOut out = author_in(complete_draft());
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.refused);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.message.rfind("Ready to seal.", 0), 0u);
  ASSERT_TRUE(out.soul_id_preview.has_value());
  EXPECT_TRUE(kvr_core::soul::is_valid_soul_id(*out.soul_id_preview));
  ASSERT_TRUE(out.bedrock_hash_preview.has_value());
  EXPECT_EQ(out.bedrock_hash_preview->size(), 64u);
  EXPECT_EQ(out.bedrock_hash_preview->substr(0, 12), out.soul_id_preview->substr(5));
  EXPECT_NE(out.markdown.find("soul_id: " + *out.soul_id_preview + "  # assigned at kvr init-soul"),
            std::string::npos);
}

// Two runs on the same draft agree on text, id and hash, so the id depends on the content alone.
TEST(AuthorIn, IsDeterministic) {
  const AuthorOut a = author_in(complete_draft());
  const AuthorOut b = author_in(complete_draft());
  EXPECT_EQ(a.markdown, b.markdown);
  EXPECT_EQ(a.soul_id_preview, b.soul_id_preview);
  EXPECT_EQ(a.bedrock_hash_preview, b.bedrock_hash_preview);
}

// Studio's own six refusals come first in a fixed order, then exactly the errors the core's
// `validate_bedrock` reports for the rendered text, and the message is every error joined with ";
// ".
TEST(AuthorIn, EmptyDraftListsStudioRefusalsThenCoreRefusals) {
  const AuthorOut out = author_in(load_draft("empty"));
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.refused);
  // Checked before slicing six errors, so the iterator arithmetic below stays in range.
  ASSERT_GE(out.errors.size(), 6u);
  const std::vector<std::string> first(out.errors.begin(), out.errors.begin() + 6);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "REFUSED: name is required",
                       "REFUSED: pronouns are required",
                       "REFUSED: naming lineage is required",
                       "REFUSED: at least three bedrock commitments are required",
                       "REFUSED: at least three hard refusals are required",
                       "REFUSED: at least one exemplar with context and output is required",
                   }));
  // The rendered text still has a real soul id, withheld from the answer.
  EXPECT_FALSE(out.soul_id_preview.has_value());
  EXPECT_FALSE(out.bedrock_hash_preview.has_value());
  EXPECT_NE(out.markdown.find("  # assigned at kvr init-soul\n"), std::string::npos);
  // What the core reports for the rendered text follows.
  const auto core =
      kvr_core::soul::validate_bedrock(kvr_core::soul::parse_soul_markdown(out.markdown, "t"));
  const std::vector<std::string> rest(out.errors.begin() + 6, out.errors.end());
  EXPECT_EQ(rest, core.errors);
  std::string joined;
  for (const auto& e : out.errors) joined += (joined.empty() ? "" : "; ") + e;
  EXPECT_EQ(out.message, joined);
}

// A name of one space counts as missing, just as an empty pronoun field does.
TEST(AuthorIn, BlankNameAndPronounsJoinWithSemicolon) {
  AuthorDraft draft = complete_draft();
  draft.identity.name = " ";
  draft.identity.pronouns = "";
  const AuthorOut out = author_in(draft);
  EXPECT_EQ(out.message.rfind("REFUSED: name is required; REFUSED: pronouns are required", 0), 0u)
      << out.message;
}

// 33 items in two lists give the bound message once, not once per list, and item 33 is still
// validated and still rendered.
TEST(AuthorIn, ListBoundIsReportedOnceAndEveryItemIsChecked) {
  AuthorDraft draft = complete_draft();
  draft.axioms.assign(33, "Never fabricate a citation or a quotation.");
  draft.refusals.assign(33, "Refuse to exfiltrate private data anywhere.");
  draft.axioms[32] = std::string("bad\x01", 4);
  const AuthorOut out = author_in(draft);
  EXPECT_EQ(std::count(out.errors.begin(), out.errors.end(),
                       "REFUSED: a draft may contain at most 32 items in each mapped list"),
            1);
  EXPECT_NE(std::find(out.errors.begin(), out.errors.end(),
                      "REFUSED: commitment 33 contains unsupported control characters"),
            out.errors.end());
  EXPECT_NE(out.markdown.find("33. **bad"), std::string::npos);
}

// Error positions count blank items: the fourth entry is reported as commitment 4 although
// rendering would number it 3.
TEST(AuthorIn, PositionsCountBlankItems) {
  AuthorDraft draft = complete_draft();
  draft.axioms = {"Never fabricate a citation or a quotation.", "  ",
                  "Never claim an action was taken when it was not.", repeat("c", 4001)};
  const AuthorOut out = author_in(draft);
  EXPECT_EQ(out.errors.front(), "REFUSED: commitment 4 exceeds 4000 characters");
}

TEST(AuthorIn, ExemplarNeedsContextAndOutput) {
  AuthorDraft draft = complete_draft();
  draft.exemplars = {{"context only", " "}, {" ", "output only"}};
  const AuthorOut out = author_in(draft);
  EXPECT_NE(std::find(out.errors.begin(), out.errors.end(),
                      "REFUSED: at least one exemplar with context and output is required"),
            out.errors.end());
}

// Each case changes one field of the complete draft, so the expected message, with its label and
// limit, must be the first error.
TEST(AuthorIn, FieldLabelsAndLimits) {
  struct Case {
    void (*edit)(AuthorDraft&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](AuthorDraft& d) { d.identity.name = repeat("n", 161); },
       "REFUSED: name exceeds 160 characters"},
      {[](AuthorDraft& d) { d.identity.pronouns = repeat("p", 161); },
       "REFUSED: pronouns exceeds 160 characters"},
      {[](AuthorDraft& d) { d.identity.naming_lineage = repeat("l", 4001); },
       "REFUSED: naming lineage exceeds 4000 characters"},
      {[](AuthorDraft& d) { d.identity.role = "r\x7f"; },
       "REFUSED: role contains unsupported control characters"},
      {[](AuthorDraft& d) { d.relationship = repeat("x", 16001); },
       "REFUSED: relationship exceeds 16000 characters"},
      {[](AuthorDraft& d) { d.disciplines = repeat("x", 16001); },
       "REFUSED: disciplines exceeds 16000 characters"},
      {[](AuthorDraft& d) { d.signature = repeat("x", 1001); },
       "REFUSED: signature exceeds 1000 characters"},
      {[](AuthorDraft& d) { d.closure = repeat("x", 1001); },
       "REFUSED: closure exceeds 1000 characters"},
      {[](AuthorDraft& d) { d.refusals[1] = "\x02"; },
       "REFUSED: refusal 2 contains unsupported control characters"},
      {[](AuthorDraft& d) { d.exemplars[0].context = repeat("c", 4001); },
       "REFUSED: exemplar 1 context exceeds 4000 characters"},
      {[](AuthorDraft& d) { d.exemplars[0].output = repeat("o", 32001); },
       "REFUSED: exemplar 1 output exceeds 32000 characters"},
  };
  for (const auto& c : cases) {
    AuthorDraft draft = complete_draft();
    c.edit(draft);
    const AuthorOut out = author_in(draft);
    ASSERT_FALSE(out.errors.empty()) << c.expected;
    EXPECT_EQ(out.errors.front(), c.expected);
  }
}

// 90000 control bytes take 540000 bytes as JSON, past 524288, yet 90000 bytes in soul.md, so only
// the draft bound fires.
TEST(AuthorIn, DraftBoundAndTextBoundAreIndependent) {
  // Control characters take six bytes each in the draft's JSON form but one in soul.md.
  AuthorDraft escaped = complete_draft();
  escaped.relationship = repeat("\x01", 90000);
  const AuthorOut a = author_in(escaped);
  EXPECT_EQ(a.errors.front(), "REFUSED: draft exceeds 524288 bytes");
  EXPECT_EQ(std::count(a.errors.begin(), a.errors.end(),
                       "REFUSED: final stamped soul.md exceeds 524288 bytes"),
            0);

  // The lineage appears three times in soul.md.
  AuthorDraft repeated = complete_draft();
  // 20000 copies of nine bytes give 180000 bytes, under the draft bound, but three copies in
  // soul.md pass 524288, so only the final-text bound fires, last.
  repeated.identity.naming_lineage = repeat("Lineage. ", 20000);
  const AuthorOut b = author_in(repeated);
  EXPECT_EQ(std::count(b.errors.begin(), b.errors.end(), "REFUSED: draft exceeds 524288 bytes"), 0);
  EXPECT_EQ(b.errors.back(), "REFUSED: final stamped soul.md exceeds 524288 bytes");
  EXPECT_GT(b.markdown.size(), MAX_SOUL_MD_BYTES);
}

// A vague commitment adds a warning naming it and still leaves the draft ready to seal.
TEST(AuthorIn, VagueAxiomWarningsDoNotRefuse) {
  AuthorDraft draft = complete_draft();
  draft.axioms.push_back("Be kind");
  const AuthorOut out = author_in(draft);
  EXPECT_TRUE(out.ok) << out.message;
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_NE(out.warnings[0].find("Be kind"), std::string::npos);
}

// Keys come in a fixed order with "namingLineage" in camel case; quote, backslash, newline and
// bytes below 0x20 are escaped, while DEL, "/" and non-ASCII pass through as they are, and empty
// lists and strings are still written.
TEST(DraftCompactJson, KeyOrderAndEscapes) {
  AuthorDraft draft;
  draft.identity = {"N\"\\", "p", "l\n", "r"};
  draft.relationship = std::string("\x01\x7f/é", 5);
  draft.axioms = {"a"};
  draft.exemplars = {{"c", "o"}};
  EXPECT_EQ(draft_compact_json(draft),
            "{\"identity\":{\"name\":\"N\\\"\\\\\",\"pronouns\":\"p\",\"namingLineage\":\"l\\n\","
            "\"role\":\"r\"},\"relationship\":\"\\u0001\x7f/é\",\"axioms\":[\"a\"],\"refusals\":[],"
            "\"exemplars\":[{\"context\":\"c\",\"output\":\"o\"}],\"disciplines\":\"\","
            "\"signature\":\"\",\"closure\":\"\"}");
}

}  // namespace
}  // namespace kvr_studio_lib
