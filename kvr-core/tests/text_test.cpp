#include "kvr_core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kvr_core::text;

const std::string NEL = "\xC2\x85";
const std::string IDEO_SPACE = "\xE3\x80\x80";
const std::string ZWSP = "\xE2\x80\x8B";
const std::string FFFD = "\xEF\xBF\xBD";

TEST(TextTest, TrimRemovesWhiteSpacePropertyOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {NEL + "a" + IDEO_SPACE, "a"},
      {"\xC2\xA0"
       "a"
       "\xE2\x80\xA8",
       "a"},                                   // no-break space, line separator
      {ZWSP + "a" + ZWSP, ZWSP + "a" + ZWSP},  // not White_Space
      {"", ""},
      {"   " + IDEO_SPACE, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(TextTest, SplitLines) {
  struct Case {
    std::string in;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r", {"a\r"}},            // a carriage return without line feed stays
      {"a\r\r\nb", {"a\r", "b"}},  // only the one just before the line feed goes
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.lines) << c.in;
}

TEST(TextTest, LossyUtf8ReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain "
       "\xC3\xA9",
       "plain "
       "\xC3\xA9"},
      {"a\x80"
       "b",
       "a" + FFFD + "b"},
      {"\xFF", FFFD},
      {"\xE2\x82", FFFD},  // truncated 3-byte sequence
      {"\xF0\x9F\x98"
       "a",
       FFFD + "a"},                                     // truncated 4-byte sequence
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // surrogate
      {"\xC0\xAF", FFFD + FFFD},                        // overlong
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    // ASCII is skipped eight bytes at a time: the same verdict at every offset.
    for (std::size_t pad = 0; pad < 17; ++pad) {
      EXPECT_EQ(is_valid_utf8(std::string(pad, 'a') + c.in + std::string(17 - pad, 'b')),
                c.in == c.out)
          << pad << " bytes before " << c.in;
    }
  }
  EXPECT_EQ(display_path(std::filesystem::path("/tmp/a\xFF"
                                               "b/soul.md")),
            "/tmp/a" + FFFD + "b/soul.md");
}

TEST(TextTest, CharCountCountsScalarValues) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xC3\xA9\xF0\x9F\x98\x80"
                       "a"),
            3u);
  // Counted eight bytes at a time: the same count at every offset and length.
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  for (std::size_t pad = 0; pad < 17; ++pad)
    EXPECT_EQ(char_count(std::string(pad, 'x') + mixed + mixed), pad + 10) << pad;
}

TEST(TextTest, UnicodeFoldsAndForms) {
  EXPECT_EQ(nfkd("\xEF\xAC\x81"), "fi");              // U+FB01 ligature
  EXPECT_EQ(nfkd("\xC3\xA9"), "e\xCC\x81");           // é decomposed
  EXPECT_EQ(nfkd("\xEF\xBC\xA1"), "A");               // fullwidth A
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");  // İ lowers to two characters
  EXPECT_EQ(to_lower_full("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
  EXPECT_EQ(to_lower_full("ABC"), "abc");
  EXPECT_EQ(to_utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
}

}  // namespace
