/*
 * Tests bedrock hashing and lock files. Soul markdown is rendered from Parts and parsed, and the
 * resulting hashes are checked against sha256 of the canonical payload text. Further tests show
 * that only the bedrock content affects the hashes, that the pretty lock text matches exactly, and
 * that lock_from_json accepts or rejects input with exact error messages.
 */
#include "kvr_core/bedrock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvr_core/hash.hpp"

namespace {

using namespace kvr_core;
using bedrock::BedrockLock;

// Each field is one piece of the rendered document. Section 3 and the tone marker are outside the
// bedrock, and OnlyTheBedrockCounts relies on that.
struct Parts {
  std::string frontmatter = "name: River\npronouns: she/her\nnaming_lineage: From the river.\n";
  std::string title = "# River\n";
  std::string one = "core", two = "rel", three = "other", six = "six", nine = "nine";
  std::string tone = "calm";
};

// Always writes the same schema and soul_id "pending", then the sections in the order 1, 2, 3, 6,
// 9 with the tone marker last.
std::string render(const Parts& p) {
  return "```yaml\nschema: quorvane.soul.v0\nsoul_id: pending\n" + p.frontmatter + "```\n" +
         p.title + "## 1 - Core\n" + p.one + "\n## 2 - Relation\n" + p.two + "\n## 3 - Voice\n" +
         p.three + "\n## 6 - Axioms\n" + p.six + "\n## 9 - Exemplars\n" + p.nine +
         "\n## Tone Marker\n" + p.tone + "\n";
}

soul::SoulDocument doc_of(const Parts& p) { return soul::parse_soul_markdown(render(p), "t"); }

TEST(BedrockTest, PayloadHashesTheCanonicalText) {
  const auto doc = doc_of(Parts{});
  // Canonical text has sorted keys and no spaces. Section 3, the tone marker and the title are
  // absent from it.
  const std::string canonical =
      "{\"identity_frontmatter\":{\"name\":\"River\",\"naming_lineage\":\"From the river.\","
      "\"pronouns\":\"she/her\"},\"schema\":\"quorvane.soul.v0\",\"sections\":{\"1\":\"core\","
      "\"2\":\"rel\",\"6\":\"six\",\"9\":\"nine\"}}";
  const std::string hash = bedrock::compute_bedrock_hash(doc);
  EXPECT_EQ(hash, hash::sha256_hex(canonical));
  // The soul id is "soul_" followed by the first 12 characters of the bedrock hash.
  EXPECT_EQ(bedrock::compute_soul_id(doc), "soul_" + hash.substr(0, 12));
  EXPECT_TRUE(soul::is_valid_soul_id(bedrock::compute_soul_id(doc)));
  // Construction order, not canonical order.
  EXPECT_EQ(json::to_compact(bedrock::bedrock_payload(doc)),
            "{\"schema\":\"quorvane.soul.v0\",\"identity_frontmatter\":{\"name\":\"River\","
            "\"pronouns\":\"she/her\",\"naming_lineage\":\"From the river.\"},\"sections\":"
            "{\"1\":\"core\",\"2\":\"rel\",\"6\":\"six\",\"9\":\"nine\"}}");
}

// The hashes are written from the document's texts directly; they must stay those of
// the payload model for any text (escapes, carriage returns, padding, absent values).
TEST(BedrockTest, HashesAreThoseOfThePayloadModel) {
  // Case 0 is the default. Case 1 has escapes, control characters and padded identity values. Case
  // 2 has no name and a blank section 6. Case 3 has a text over 70000 bytes ending in U+2028.
  std::vector<Parts> cases(4);
  cases[1].one = "line\r\nnext \"quoted\" \\ \x01 tab\t end\r\n";
  cases[1].frontmatter = "name:  Ri\"ver \npronouns: \nnaming_lineage: \u00e9t\u00e9 \U0001F30A\n";
  // Without a name key, the name comes from the title, as AbsentEqualsEmpty shows.
  cases[2].frontmatter = "pronouns: x\n";
  cases[2].six = "\n\n   \n";
  cases[3].two = std::string(70000, 'w') + "\u2028";
  for (const Parts& p : cases) {
    const auto doc = doc_of(p);
    const json::Value payload = bedrock::bedrock_payload(doc);
    EXPECT_EQ(bedrock::compute_bedrock_hash(doc), hash::hash_payload(payload));
    const BedrockLock lock = bedrock::build_bedrock_lock(doc, "soul_000000000000");
    EXPECT_EQ(lock.bedrock_hash, hash::hash_payload(payload));
    EXPECT_EQ(lock.identity_hash, hash::hash_payload(payload.at("identity_frontmatter")));
    for (const char* key : {"1", "2", "6", "9"}) {
      EXPECT_EQ(lock.sections.at(key), hash::hash_payload(payload.at("sections").at(key))) << key;
    }
    EXPECT_EQ(bedrock::section_hashes(doc), lock.sections);
  }
}

TEST(BedrockTest, SectionHashesUseTheEscapedString) {
  Parts p;
  p.one = "a\"b\\c\n\nd";
  p.six = "";
  const auto hashes = bedrock::section_hashes(doc_of(p));
  // Only sections 1, 2, 6 and 9 are hashed. Section 3 is left out, while the empty section 6 still
  // gets an entry.
  ASSERT_EQ(hashes.size(), 4u);
  // The hash covers the JSON string literal, quotes included, with the quote, backslash and
  // newlines escaped.
  EXPECT_EQ(hashes.at("1"), hash::sha256_hex("\"a\\\"b\\\\c\\n\\nd\""));
  EXPECT_EQ(hashes.at("6"), hash::sha256_hex("\"\""));
  EXPECT_EQ(hashes.at("2"), hash::sha256_hex("\"rel\""));
}

TEST(BedrockTest, OnlyTheBedrockCounts) {
  const Parts base;
  const auto reference = doc_of(base);
  std::vector<std::pair<const char*, Parts>> same;
  auto add = [&](const char* what, auto change) {
    Parts p = base;
    change(p);
    same.emplace_back(what, p);
  };
  add("section 3", [](Parts& p) { p.three = "changed"; });
  add("tone", [](Parts& p) { p.tone = "loud"; });
  // The title is ignored because the front matter already gives a name.
  add("title when the front matter names", [](Parts& p) { p.title = "# Other\n"; });
  add("other front-matter keys", [](Parts& p) { p.frontmatter += "role: guide\noperator: Ann\n"; });
  add("blanks around a section", [](Parts& p) { p.one = "\n\n  core  \n"; });
  add("blanks around identity values", [](Parts& p) {
    p.frontmatter = "name: \" River \"\npronouns: she/her\nnaming_lineage: From the river.\n";
  });
  for (const auto& [what, p] : same) {
    const auto doc = doc_of(p);
    EXPECT_EQ(bedrock::compute_bedrock_hash(doc), bedrock::compute_bedrock_hash(reference)) << what;
    EXPECT_EQ(bedrock::build_bedrock_lock(doc, "x").identity_hash,
              bedrock::build_bedrock_lock(reference, "x").identity_hash)
        << what;
    EXPECT_EQ(bedrock::section_hashes(doc), bedrock::section_hashes(reference)) << what;
  }
  // The soul_id line takes no part either.
  EXPECT_EQ(bedrock::compute_soul_id(soul::parse_soul_markdown(
                soul::stamp_soul_id(render(base), "soul_0123456789ab"), "t")),
            bedrock::compute_soul_id(reference));

  // Blanks inside a text are kept, so this change alters both the bedrock hash and the hash of
  // section 1.
  Parts inner = base;
  inner.one = "co re";
  EXPECT_NE(bedrock::compute_bedrock_hash(doc_of(inner)), bedrock::compute_bedrock_hash(reference));
  EXPECT_NE(bedrock::section_hashes(doc_of(inner)).at("1"),
            bedrock::section_hashes(reference).at("1"));
}

TEST(BedrockTest, AbsentEqualsEmpty) {
  // No front matter: the name comes from the title and the missing pronouns and lineage equal
  // empty ones. An absent section 6 also hashes the same as an empty one.
  const auto without = soul::parse_soul_markdown("# River\n## 1 - A\na\n", "t");
  const auto with_empty = soul::parse_soul_markdown(
      "```yaml\npronouns:\nnaming_lineage: \"  \"\n```\n# River\n## 1 - A\na\n## 6 - S\n\n", "t");
  EXPECT_EQ(bedrock::compute_bedrock_hash(without), bedrock::compute_bedrock_hash(with_empty));
  // Identity keys keep construction order (name, pronouns, naming_lineage), not sorted order.
  EXPECT_EQ(json::to_compact(bedrock::identity_frontmatter(without)),
            "{\"name\":\"River\",\"pronouns\":\"\",\"naming_lineage\":\"\"}");
}

TEST(BedrockTest, LockTextIsExact) {
  const auto doc = doc_of(Parts{});
  const std::string id = bedrock::compute_soul_id(doc);
  BedrockLock lock = bedrock::build_bedrock_lock(doc, id);
  EXPECT_EQ(lock.schema, "quorvane.soul.v0");
  EXPECT_EQ(lock.version, 1u);
  EXPECT_FALSE(lock.prior_bedrock_hash);
  const auto& s = lock.sections;
  // The pretty form uses two-space indents, a fixed key order and a trailing newline.
  const std::string expected =
      "{\n"
      "  \"soul_id\": \"" +
      id +
      "\",\n"
      "  \"schema\": \"quorvane.soul.v0\",\n"
      "  \"bedrock_hash\": \"" +
      bedrock::compute_bedrock_hash(doc) +
      "\",\n"
      "  \"identity_hash\": \"" +
      hash::hash_payload(bedrock::identity_frontmatter(doc)) +
      "\",\n"
      "  \"sections\": {\n"
      "    \"1\": \"" +
      s.at("1") +
      "\",\n"
      "    \"2\": \"" +
      s.at("2") +
      "\",\n"
      "    \"6\": \"" +
      s.at("6") +
      "\",\n"
      "    \"9\": \"" +
      s.at("9") +
      "\"\n"
      "  },\n"
      "  \"version\": 1\n"
      "}\n";
  EXPECT_EQ(bedrock::lock_to_pretty_json(lock), expected);

  // prior_bedrock_hash is written after version. Only keys 1, 2, 6 and 9 are written: a removed
  // key is skipped and any other key is dropped.
  lock.prior_bedrock_hash = "abc";
  lock.sections.erase("2");
  lock.sections["7"] = "not written";
  const std::string amended = bedrock::lock_to_pretty_json(lock);
  EXPECT_NE(amended.find("  \"version\": 1,\n  \"prior_bedrock_hash\": \"abc\"\n}\n"),
            std::string::npos);
  EXPECT_EQ(amended.find("\"2\""), std::string::npos);
  EXPECT_EQ(amended.find("not written"), std::string::npos);
}

TEST(BedrockTest, LockReadsBackWhatItWrites) {
  const auto doc = doc_of(Parts{});
  const BedrockLock lock = bedrock::build_bedrock_lock(doc, bedrock::compute_soul_id(doc));
  auto value = json::parse(bedrock::lock_to_pretty_json(lock));
  ASSERT_TRUE(value);
  auto back = bedrock::lock_from_json(*value);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->soul_id, lock.soul_id);
  EXPECT_EQ(back->bedrock_hash, lock.bedrock_hash);
  EXPECT_EQ(back->identity_hash, lock.identity_hash);
  EXPECT_EQ(back->sections, lock.sections);
  EXPECT_EQ(back->version, 1u);
  EXPECT_FALSE(back->prior_bedrock_hash);
}

struct ReadCase {
  const char* what;
  std::string json;
  std::string error;  // "" when the read succeeds
};

const std::string HEAD =
    R"("soul_id": "s", "schema": "x", "bedrock_hash": "b", "identity_hash": "i")";

TEST(BedrockTest, LockReaderRules) {
  // version must be an unsigned 32-bit integer: 4294967295 passes, while 4294967296, -1, -0 and
  // 1.0 fail. Missing fields are reported in field order, so soul_id comes before anything else.
  // Extra keys and a null prior are accepted.
  const ReadCase cases[] = {
      {"minimal", "{" + HEAD + R"(, "sections": {}, "version": 0})", ""},
      {"extra keys ignored",
       "{" + HEAD +
           R"(, "extra": [1, {"a": null}], "sections": {"z": "1", "a": "2"}, "version": 4294967295})",
       ""},
      {"prior null", "{" + HEAD + R"(, "sections": {}, "version": 1, "prior_bedrock_hash": null})",
       ""},
      {"float version", "{" + HEAD + R"(, "sections": {}, "version": 1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"negative version", "{" + HEAD + R"(, "sections": {}, "version": -1})",
       "invalid value: integer `-1`, expected u32"},
      {"signed zero version", "{" + HEAD + R"(, "sections": {}, "version": -0})",
       "invalid value: integer `-0`, expected u32"},
      {"too large version", "{" + HEAD + R"(, "sections": {}, "version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"sections as array", "{" + HEAD + R"(, "sections": ["a"], "version": 1})",
       "invalid type: sequence, expected a map"},
      {"number in sections", "{" + HEAD + R"(, "sections": {"1": 1}, "version": 1})",
       "invalid type: integer `1`, expected a string"},
      {"no version", "{" + HEAD + R"(, "sections": {}})", "missing field `version`"},
      {"first missing in order", R"({"schema": "x", "sections": {}})", "missing field `soul_id`"},
      {"numeric soul id", R"({"soul_id": 5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.what << ": " << value.error().text();
    auto lock = bedrock::lock_from_json(*value);
    if (c.error.empty()) {
      EXPECT_TRUE(lock) << c.what << ": " << lock.error().text();
    } else {
      ASSERT_FALSE(lock) << c.what;
      EXPECT_EQ(lock.error().text(), c.error) << c.what;
    }
  }
}

// With a repeated key the last value wins, and sections are read into key order, so "1" comes
// first.
TEST(BedrockTest, LockReaderKeepsTheLastOfRepeatedKeysAndSortsSections) {
  auto value = json::parse(
      "{" + HEAD +
      R"(, "sections": {"9": "n", "1": "o"}, "version": 2, "version": 3, "prior_bedrock_hash": "p"})");
  ASSERT_TRUE(value);
  auto lock = bedrock::lock_from_json(*value);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(lock->version, 3u);
  EXPECT_EQ(lock->prior_bedrock_hash, "p");
  EXPECT_EQ(lock->sections.begin()->first, "1");
}

}  // namespace
