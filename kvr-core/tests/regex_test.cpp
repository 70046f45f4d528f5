/*
 * Checks the Unicode meaning of kvr_core::regex::Regex: which code points \s, \d and \b treat as
 * space, digit and word, simple case folding under (?i), anchors and line ends, leftmost-first and
 * lazy matching, capture groups, iteration, replacement syntax, escaping and the patterns compile
 * refuses. utf8 turns a code point into its UTF-8 bytes so cases can be written by code point. The
 * FindTest table checks the first match, group 1 and is_match for each row; Regex::compile is used
 * where the error text matters and Regex::fixed where the pattern is taken as compiling.
 */
#include "kvr_core/regex.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>
#include <vector>

#include "kvr_core/text.hpp"

namespace {

using kvr_core::regex::Match;
using kvr_core::regex::Regex;

// U8_APPEND_UNSAFE writes one to four bytes and advances len by their count, so four bytes always
// suffice; callers pass only scalar values, and the exhaustive test skips surrogates before
// calling it.
std::string utf8(char32_t c) {
  char buffer[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), len, static_cast<UChar32>(c));
  return std::string(buffer, static_cast<std::size_t>(len));
}

// match is the expected whole match, nullopt when none is expected; group1 is nullopt both when
// the pattern has no group and when group 1 must not take part, as the "(x)?y" row shows.
struct FindCase {
  const char* what;
  std::string pattern;
  std::string text;
  std::optional<std::string> match;   // group 0, nullopt: no match
  std::optional<std::string> group1;  // checked when the pattern has a group
};

class FindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTest, FirstMatch) {
  const FindCase& c = GetParam();
  auto re = Regex::compile(c.pattern);
  ASSERT_TRUE(re) << re.error().text();
  auto m = re->find(c.text);
  ASSERT_EQ(m.has_value(), c.match.has_value()) << c.what;
  if (!m) return;
  EXPECT_EQ(m->str(), *c.match) << c.what;
  // For capturing patterns, whether group 1 took part is checked as well as its text.
  if (re->capture_count() >= 1) {
    EXPECT_EQ(m->group(1).has_value(), c.group1.has_value()) << c.what;
    if (c.group1) {
      EXPECT_EQ(m->group(1).value_or(""), *c.group1) << c.what;
    }
  }
  // Reached only after a match, so is_match must agree with find.
  EXPECT_EQ(re->is_match(c.text), true);
}

const std::string NEL = utf8(0x85);
const std::string IDEO_SPACE = utf8(0x3000);
const std::string NBSP = utf8(0xA0);
const std::string ZWSP = utf8(0x200B);
const std::string ARABIC_3 = utf8(0x0663);
const std::string DEVANAGARI_5 = utf8(0x096B);
const std::string SUPERSCRIPT_2 = utf8(0x00B2);
const std::string E_ACUTE = utf8(0x00E9);
const std::string KELVIN = utf8(0x212A);
const std::string CAPITAL_SHARP_S = utf8(0x1E9E);
const std::string EM_DASH = utf8(0x2014);

// The \b rows show that letters, digits beyond ASCII and underscore all count as word characters,
// while hyphen and dash do not.
INSTANTIATE_TEST_SUITE_P(
    Meanings, FindTest,
    ::testing::Values(
        // \s is exactly White_Space
        FindCase{"s NEL", "a\\sb", "a" + NEL + "b", "a" + NEL + "b"},
        FindCase{"s ideographic space", "a\\sb", "a" + IDEO_SPACE + "b", "a" + IDEO_SPACE + "b"},
        FindCase{"s vertical tab", "a\\sb", "a\vb", "a\vb"},
        FindCase{"s no-break space", "a\\sb", "a" + NBSP + "b", "a" + NBSP + "b"},
        FindCase{"s not zero-width space", "a\\sb", "a" + ZWSP + "b", std::nullopt},
        FindCase{"s in class", "a[\\s,]b", "a" + IDEO_SPACE + "b", "a" + IDEO_SPACE + "b"},
        FindCase{"negated s class", "[^\\s]+", IDEO_SPACE + "xy" + NEL, "xy"},
        FindCase{"S skips white space", "\\S+", NEL + "ab" + IDEO_SPACE, "ab"},
        FindCase{"s and S cover all", "a[\\s\\S]b", "a\nb", "a\nb"},
        // \d is \p{Nd}
        FindCase{"d arabic-indic", "^(\\d+)$", ARABIC_3 + DEVANAGARI_5 + "7",
                 ARABIC_3 + DEVANAGARI_5 + "7", ARABIC_3 + DEVANAGARI_5 + "7"},
        FindCase{"d not superscript", "\\d", SUPERSCRIPT_2, std::nullopt},
        FindCase{"d in class", "[\\d.]+", "x" + ARABIC_3 + ".1", ARABIC_3 + ".1"},
        FindCase{"D", "\\D+", "12ab" + ARABIC_3, "ab"},
        // \b at Unicode word characters
        FindCase{"b after word end", "(?i)^help\\b", "help me", "help"},
        FindCase{"b at text end", "(?i)^help\\b", "HELP", "HELP"},
        FindCase{"b not before letter", "(?i)^help\\b", "helpful", std::nullopt},
        FindCase{"b not before accented letter", "(?i)^help\\b", "help" + E_ACUTE, std::nullopt},
        FindCase{"b not before underscore", "^help\\b", "help_", std::nullopt},
        FindCase{"b not before non-ascii digit", "^help\\b", "help" + ARABIC_3, std::nullopt},
        FindCase{"b before hyphen", "^help\\b", "help-", "help"},
        FindCase{"b before em dash", "^help\\b", "help" + EM_DASH, "help"},
        FindCase{"b both ends", "\\bword\\b", "a word.", "word"},
        FindCase{"b inside a longer word", "\\bword\\b", "swordfish", std::nullopt},
        FindCase{"b after accented letter", "\\bword\\b", E_ACUTE + "word", std::nullopt},
        FindCase{"b later occurrence", "\\bword\\b", E_ACUTE + "word word", "word"},
        FindCase{"b after group of words", "(?i)^be\\s+(good|kind)\\b", "Be  KIND to all",
                 "Be  KIND", "KIND"},
        FindCase{"b after group, word follows", "(?i)^be\\s+(good|kind)\\b", "be kindly",
                 std::nullopt},
        FindCase{"b between fixed sides", "a\\b-", "a-", "a-"},
        FindCase{"b never between two letters", "a\\bb", "ab", std::nullopt},
        FindCase{"b after start anchor", "^\\bx", "x", "x"},
        FindCase{"b on every alternative", "\\bcat\\b|\\bdog\\b", "hotdog dog", "dog"},
        FindCase{"b on every alternative of a group", "(?i)(\\bcat\\b|\\bdog\\b)", "hotdog DOG",
                 "DOG", "DOG"},
        FindCase{"B inside word", "\\Bend", "bend end", "end"},
        FindCase{"B not at word start", "\\Bend", "end", std::nullopt},
        // (?i) simple case folding
        FindCase{"i ascii", "(?i)tone marker", "## TONE Marker", "TONE Marker"},
        FindCase{"i kelvin sign", "(?i)k", KELVIN, KELVIN},
        FindCase{"i capital sharp s", "(?i)" + utf8(0xDF), CAPITAL_SHARP_S, CAPITAL_SHARP_S},
        FindCase{"i no full folding", "(?i)^" + utf8(0xDF) + "$", "ss", std::nullopt},
        FindCase{"i final sigma", "(?i)" + utf8(0x3C3), utf8(0x3C2), utf8(0x3C2)},
        // ^ and $
        FindCase{"^ only at text start", "^b", "a\nb", std::nullopt},
        FindCase{"(?m)^ after line feed", "(?m)^b", "a\nb", "b"},
        FindCase{"$ not before final line feed", "a$", "a\n", std::nullopt},
        FindCase{"$ at text end", "a$", "xa", "a"},
        FindCase{"(?m)$ before line feed", "(?m)a$", "a\n", "a"},
        FindCase{"(?m)$ not before carriage return", "(?m)a$", "a\r\n", std::nullopt},
        // . and line ends
        FindCase{"dot matches carriage return", "a.b", "a\rb", "a\rb"},
        FindCase{"dot not line feed", "a.b", "a\nb", std::nullopt},
        // leftmost-first, lazy
        FindCase{"lazy plus", "a+?", "aaa", "a"},
        FindCase{"lazy star group", "<(.*?)>", "<a><b>", "<a>", "a"},
        FindCase{"leftmost-first alternation", "a|ab", "ab", "a"},
        FindCase{"groups", "(\\d+)-(\\d+)", "x 12-345", "12-345", "12"},
        FindCase{"unmatched group", "(x)?y", "y", "y", std::nullopt},
        FindCase{"Q literal", "\\Qa.b\\E+", "a.bb", "a.bb"}));

// Walks every scalar value, skipping the surrogate range that has no UTF-8 form, and requires \s,
// [\s] and \S to agree with text::is_white_space; ASSERT stops at the first disagreement and
// prints its code point in hex.
TEST(RegexTest, WhiteSpaceClassIsExactlyWhiteSpaceProperty) {
  const Regex ws = Regex::fixed("^\\s$");
  const Regex ws_class = Regex::fixed("^[\\s]$");
  const Regex not_ws = Regex::fixed("^\\S$");
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    const bool white = kvr_core::text::is_white_space(c);
    ASSERT_EQ(ws.is_match(s), white) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(ws_class.is_match(s), white) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(not_ws.is_match(s), !white) << std::hex << static_cast<uint32_t>(c);
  }
}

// A search from an offset keeps the text before it as context: ^ still means the text start, so ^a
// finds nothing from offset 1, and \b sees the character before the offset, so in "ab" the b is
// not at a boundary while in "a b" it is, at start 2.
TEST(RegexTest, FindFromKeepsContext) {
  const Regex start = Regex::fixed("^a");
  EXPECT_FALSE(start.find("aa", 1));
  const Regex word = Regex::fixed("\\bb");
  EXPECT_FALSE(word.find("ab", 1));
  auto m = word.find("a b", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 2u);
  // A match at the text start is not found once the search starts later.
  const Regex lead = Regex::fixed("\\bx");
  // From offset 1 the second x follows a word character, so the first boundary match is the x at
  // 3.
  m = lead.find("xx x", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 3u);
}

// Collects the whole-match span of each iteration result, in order.
std::vector<kvr_core::regex::Span> spans(const Regex& re, std::string_view text) {
  std::vector<kvr_core::regex::Span> out;
  for (const Match& m : re.find_iter(text)) out.push_back(*m.span(0));
  return out;
}

// a* on "baaa" gives the empty match at 0, then 1..4, and no empty match right after it at 4. With
// the accented letter, the x beside it is not a word on its own, so the matches are the first and
// last x; 7..8 counts bytes, the accented letter taking two.
TEST(RegexTest, IterationIsNonOverlappingAndSkipsEmptyMatchAfterMatch) {
  using S = kvr_core::regex::Span;
  EXPECT_EQ(spans(Regex::fixed("\\d+"), "a1b22c333"), (std::vector<S>{{1, 2}, {3, 5}, {6, 9}}));
  EXPECT_EQ(spans(Regex::fixed("a*"), "baaa"), (std::vector<S>{{0, 0}, {1, 4}}));
  EXPECT_EQ(spans(Regex::fixed("\\bx\\b"), "x x" + E_ACUTE + "x x"),
            (std::vector<S>{{0, 1}, {7, 8}}));
  EXPECT_EQ(Regex::fixed("(?i)###\\s+Exemplar\\s+\\d+").count("### Exemplar 1\n#### exemplar 2"),
            2u);
  EXPECT_EQ(Regex::fixed("x").count(""), 0u);
}

// find_span must report the same whole-match span as find, or no match whenever find has none.
TEST(RegexTest, SpanOnlySearchAgreesWithFind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```ya?ml\\n([\\s\\S]*?)\\n```", "x\n```yml\na: 1\n```\n"},
      {"(?m)^#\\s+(.+?)\\s*$", "intro\n#  Title  \nmore"},
      {"\\bword\\b", "swords word"},
      {"(?i)^help\\b", "help!"},
      {"a*", ""},
  };
  for (const auto& [pattern, text] : cases) {
    const Regex re = Regex::fixed(pattern);
    auto m = re.find(text);
    auto s = re.find_span(text);
    ASSERT_EQ(m.has_value(), s.has_value()) << pattern;
    if (m) {
      EXPECT_EQ(*m->span(0), *s) << pattern;
    }
  }
  // A default (null) view is an empty text like any other.
  EXPECT_TRUE(Regex::fixed("^$").find(std::string_view{}));
  EXPECT_TRUE(Regex::fixed("^$").find_span(std::string_view{}));
  EXPECT_TRUE(Regex::fixed("^$").is_match(std::string_view{}));
}

// $n and ${n} insert groups by number and $name by group name; $$ writes one dollar, a group past
// the pattern writes nothing and a lone trailing $ stays literal, so each match of "$$1 $9 $"
// gives "$1  $". The optional last argument caps replacements at that count, and replace_literal
// inserts its text unread.
TEST(RegexTest, Replacement) {
  const Regex re = Regex::fixed("(\\w+)@(?P<host>\\w+)");
  const std::string text = "ann@one bob@two";
  EXPECT_EQ(re.replace(text, "$2 at ${1}"), "one at ann two at bob");
  EXPECT_EQ(re.replace(text, "[$host]", 1), "[one] bob@two");
  EXPECT_EQ(re.replace(text, "$$1 $9 $"), "$1  $ $1  $");
  EXPECT_EQ(re.replace_literal(text, "$1", 1), "$1 bob@two");
  EXPECT_EQ(re.replace_with(text, [](const Match& m) { return std::string(m.group_or_empty(1)); }),
            "ann bob");
  EXPECT_EQ(re.group_index("host"), std::optional<std::size_t>(2));
  EXPECT_EQ(re.capture_count(), 2u);
  // Only the first match replaced; the rest copied as it was.
  EXPECT_EQ(Regex::fixed("(?m)^(k:\\s*).+$")
                .replace_with(
                    "k: a\nk: b\n",
                    [](const Match& m) { return std::string(m.group_or_empty(1)) + "X"; }, 1),
            "k: X\nk: b\n");
}

// Each literal, the empty one included, must match itself exactly once escaped and anchored, and
// nothing longer.
TEST(RegexTest, EscapeMatchesLiteralExactly) {
  const std::vector<std::string> literals = {
      "plain", "a.b*c+d?", "(x)|[y]{z}", "^$\\", "#&-~", "soul_0123", "caf" + E_ACUTE + " . ", ""};
  for (const std::string& literal : literals) {
    auto re = Regex::compile("^" + kvr_core::regex::escape(literal) + "$");
    ASSERT_TRUE(re) << literal << ": " << re.error().text();
    EXPECT_TRUE(re->is_match(literal)) << literal;
    EXPECT_FALSE(re->is_match(literal + "x")) << literal;
  }
}

// Each refused pattern must fail with an error text beginning "regex parse error: ". The \b rows
// sit beside accepted placements in the find table, such as a\b- and \b on every alternative, so
// together they pin which placements compile.
TEST(RegexTest, RefusesWhatItCannotAnswerExactly) {
  const std::vector<std::string> bad = {"(",         "a)",   "[a",         "a{2",     "\\",
                                        "*a",        "(?<x", "\\C",        ".\\b.",   "(a\\b|b)",
                                        "(?:x\\b)*", "\\b",  "\\bcat|dog", "foo\\b.*"};
  for (const std::string& pattern : bad) {
    auto re = Regex::compile(pattern);
    if (pattern == "a{2") {
      // "{" without a valid count is a literal, as in RE2.
      ASSERT_TRUE(re);
      EXPECT_TRUE(re->is_match("a{2"));
      continue;
    }
    ASSERT_FALSE(re) << pattern;
    EXPECT_EQ(re.error().text().rfind("regex parse error: ", 0), 0u) << re.error().text();
  }
}

}  // namespace
