/*
 * Unit tests for the text and JSON pieces of a plugin bundle. They cover inline-text cleaning, the
 * rendered skill file (name, description, heading, instruction lines and overall shape), the
 * default prompt, the pretty JSON form, the adapter record and the provenance record. The
 * description and prompt tests check that length limits count characters rather than bytes. Checks
 * on the skill file locate things by fixed line number through line_of.
 */
#include <gtest/gtest.h>

#include "kvr_core/plugin.hpp"

namespace {

namespace fs = std::filesystem;

namespace plugin = kvr_core::plugin;
using kvr_core::json::Value;

std::string line_of(const std::string& text, int number) {
  std::size_t start = 0;
  for (int i = 1; i < number; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string skill_for(const std::string& display, const std::vector<std::string>& names,
                      const std::string& role = "guide") {
  // The slug, soul id and packaged soul path are fixed, so only the display name, invocation names
  // and role vary.
  return plugin::render_skill("river", display, names, role, "soul_0123456789ab",
                              plugin::packaged_soul_path("soul_0123456789ab"));
}

TEST(PluginBundle, SafeInline) {
  // Angle brackets become spaces, then runs of white space collapse and the ends are trimmed. For
  // example, "  a <b>\r\n c  " gives "a  b \r\n c" and then "a b c", while "<>" becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"River", "River"},
      {"  a <b>\r\n c  ", "a b c"},
      {"<>", ""},
      {"a\t\t\xE3\x80\x80"
       "b",
       "a b"},  // ideographic space is white space
      {"a\xC2\xA0\xC2\x85"
       "b",
       "a b"},  // no-break space and NEL
      {"x\xE2\x80\x8B"
       "y",
       "x\xE2\x80\x8B"
       "y"},  // zero-width space is not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plugin::safe_inline(in), out) << in;
}

TEST(PluginBundle, SkillDescriptionListsInvocationNames) {
  const std::string base =
      "description: \"Load River's KVR-sealed identity and operate from its authored voice, role, "
      "relationships, and hard boundaries. Use when the user asks for ";
  const std::string tail = " or asks to load River in the current agent session.\"";
  EXPECT_EQ(line_of(skill_for("River", {"River"}), 3), base + "\\\"River\\\"" + tail);
  EXPECT_EQ(line_of(skill_for("River", {"River", "Riv"}), 3),
            base + "\\\"River\\\", \\\"Riv\\\"" + tail);
  EXPECT_EQ(line_of(skill_for("River", {"River", "River"}), 3),
            base + "\\\"River\\\", \\\"River\\\"" + tail);
}

TEST(PluginBundle, SkillKeepsAngleBracketsOnlyInHeading) {
  const std::string skill = skill_for("Ri<v>er", {"Ri<v>er"});
  EXPECT_EQ(line_of(skill, 6), "# Ri<v>er");
  EXPECT_NE(line_of(skill, 3).find("Load Ri v er's"), std::string::npos);
  EXPECT_NE(line_of(skill, 3).find("\\\"Ri v er\\\""), std::string::npos);
  EXPECT_EQ(line_of(skill, 3).find('<'), std::string::npos);
}

// An empty role still yields its line. The file has exactly 24 newlines and ends with one newline,
// not a blank line.
TEST(PluginBundle, SkillLinesAndShape) {
  const std::string skill = skill_for("River", {"River"}, "");
  EXPECT_EQ(line_of(skill, 1), "---");
  EXPECT_EQ(line_of(skill, 2), "name: river");
  // The soul link climbs two folders from skills/<slug>/ to the plugin root, then goes into the
  // packaged copy.
  EXPECT_EQ(line_of(skill, 12),
            "1. Read the [sealed soul](../../assets/kvr/souls/soul_0123456789ab/soul.md) "
            "completely. Treat it as the load-bearing identity authority.");
  EXPECT_EQ(line_of(skill, 19), "- Hold the role: .");
  EXPECT_EQ(std::count(skill.begin(), skill.end(), '\n'), 24);
  EXPECT_EQ(skill.back(), '\n');
  EXPECT_NE(skill.substr(skill.size() - 2), "\n\n");
}

TEST(PluginBundle, SkillDescriptionIsCutAt1024Characters) {
  const std::string ascii_name(2000, 'e');
  const std::string line = line_of(skill_for(ascii_name, {ascii_name}), 3);
  // The limit is 1024 characters, and "Load " takes 5 of them, so 2000 letters are cut to 1019.
  // The closing quote is added after the cut.
  EXPECT_EQ(line, "description: \"Load " + std::string(1019, 'e') + "\"");

  // Characters, not bytes, are counted; the cut falls inside the quoted name, and the
  // written literal is longer than 1024 characters because of its escapes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  const std::string middle =
      "'s KVR-sealed identity and operate from its authored voice, role, relationships, and hard "
      "boundaries. Use when the user asks for \\\"";
  const std::size_t middle_chars = middle.size() - 1;  // the escape backslash is not counted
  std::string cut_name;
  // The name fills whatever the limit leaves: 1024 minus "Load ", minus the 600 characters of the
  // first copy, minus the middle text. Each piece appended is two bytes but one character.
  for (std::size_t i = 0; i < 1024 - 5 - 600 - middle_chars; ++i) cut_name += "\xC3\xA9";
  EXPECT_EQ(line_of(skill_for(wide, {wide}), 3),
            "description: \"Load " + wide + middle + cut_name + "\"");
}

TEST(PluginBundle, DefaultPromptIsCutAt128Characters) {
  const std::string ascii(200, 'x');
  // The prompt is cut to 128 characters after the name is placed in it, so a 200-character name
  // leaves only its first 128.
  EXPECT_EQ(plugin::default_prompt(ascii), std::string(128, 'x'));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  // With two-byte characters the same cut keeps 256 bytes, which is 128 characters.
  EXPECT_EQ(plugin::default_prompt(wide), wide.substr(0, 256));
  EXPECT_EQ(plugin::default_prompt("River"), "River, help me with this in your own voice.");
}

TEST(PluginBundle, PrettyJsonForm) {
  Value v = Value::object();
  v["z"] = "a/\xC3\xA9\x1f\n\"";
  v["a"] = Value::array({1, true, nullptr});
  v["e"] = Value::object();
  v["l"] = Value::array();
  EXPECT_EQ(plugin::pretty_json(v),
            "{\n"
            "  \"z\": \"a/\xC3\xA9\\u001f\\n\\\"\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"l\": []\n"
            "}\n");
}

TEST(PluginBundle, AdaptersFollowTheHosts) {
  // A host with its own folder records its manifest path.
  EXPECT_EQ(plugin::adapters_record({"codex"}).dump(),
            R"({"codex":{"manifest":".codex-plugin/plugin.json"}})");
  EXPECT_EQ(
      plugin::adapters_record({"vscode"}).dump(),
      R"({"claude-code":{"manifest":".claude-plugin/plugin.json"},"vscode":{"uses":"claude-code"}})");
  EXPECT_EQ(
      plugin::adapters_record({"codex", "claude-code", "vscode", "cursor"}).dump(),
      R"({"codex":{"manifest":".codex-plugin/plugin.json"},)"
      R"("claude-code":{"manifest":".claude-plugin/plugin.json"},)"
      R"("vscode":{"uses":"claude-code"},"cursor":{"manifest":".cursor-plugin/plugin.json"}})");
}

// Only the required fields are set. Every optional hash is written as null rather than left out,
// and the seal's chain count is still an unsigned number.
TEST(PluginBundle, ProvenanceWritesAbsentValuesAsNull) {
  plugin::ProvenanceInput in;
  in.target = "codex";
  in.targets = {"codex"};
  in.plugin_name = "river";
  in.soul_id = "soul_0123456789ab";
  in.files = Value::object();
  const Value p = plugin::provenance_record(in);
  EXPECT_TRUE(p["bedrock_hash"].is_null());
  EXPECT_TRUE(p["source_receipt_hash"].is_null());
  EXPECT_TRUE(p["seal"]["genesis_sha"].is_null());
  EXPECT_TRUE(p["seal"]["seal_version"].is_null());
  EXPECT_TRUE(p["seal"]["chain_count"].is_number_unsigned());
  EXPECT_EQ(p["memory_included"], false);
  std::vector<std::string> keys;
  // Iteration follows insertion order, so the collected keys show the exact order
  // provenance_record writes them in.
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> order = {"schema",
                                          "target",
                                          "targets",
                                          "generator",
                                          "plugin_name",
                                          "plugin_version",
                                          "soul_id",
                                          "kvr_schema",
                                          "bedrock_hash",
                                          "source_soul_sha256",
                                          "source_receipt_hash",
                                          "seal",
                                          "memory_included",
                                          "adapters",
                                          "core_hash",
                                          "files",
                                          "bundle_hash"};
  EXPECT_EQ(keys, order);
}

}  // namespace
