/*
 * Table-driven checks of the plugin naming and targeting rules: how a comma-separated target
 * request resolves to a canonical host list or an error, how target_mode labels a resolved list,
 * how a raw display name becomes a plugin name, and which names check_reserved_plugin_name refuses
 * for which host sets. Each row pairs an input with either an expected value or the exact error
 * text, and an empty error text selects the success branch. The reserved-name test runs every row
 * against host sets with and without claude-code, so one table proves both refusal and acceptance.
 */
#include <gtest/gtest.h>

#include "kvr_core/plugin.hpp"

namespace {

namespace fs = std::filesystem;

using kvr_core::plugin::check_reserved_plugin_name;
using kvr_core::plugin::normalize_plugin_name;
using kvr_core::plugin::resolve_plugin_targets;
using kvr_core::plugin::target_mode;
using Hosts = std::vector<std::string>;

// The canonical host order; the cases expect every full resolution, including requests given in
// another order, to come back in exactly this sequence.
const Hosts ALL4 = {"codex", "claude-code", "vscode", "cursor"};
// Shared ending of the unsupported-target message; the expected text is the opening quote, the
// unknown names lower-cased and comma-joined, then this tail.
const std::string UNSUPPORTED_TAIL = "\" — use universal, codex, claude-code, vscode, or cursor";

// One request row; because an empty error means success, a row never expects both a host list and
// an error.
struct TargetCase {
  std::string request;
  Hosts hosts;        // expected result when error is empty
  std::string error;  // expected error text
};

TEST(PluginTargets, ResolvesRequests) {
  // Rows trace the resolution rules: blank and comma-only requests count as empty; all and
  // universal are case-insensitive aliases that may repeat but not mix with anything, even an
  // unknown name; aliases collapse to one host, repeats are dropped and output is put in canonical
  // order; unknown names are lower-cased and deduplicated in first-seen order, so
  // "codex,foo,FOO,bar" reports "foo,bar"; trimming covers Unicode white space, but an inner space
  // stays part of the name.
  const TargetCase cases[] = {
      {"", {}, "at least one plugin target is required"},
      {"   ", {}, "at least one plugin target is required"},
      {",,, ,", {}, "at least one plugin target is required"},
      {"universal", ALL4, ""},
      {"ALL", ALL4, ""},
      {" all ", ALL4, ""},
      {"all,all", ALL4, ""},
      {"universal,universal", ALL4, ""},
      {"universal,all", {}, "all/universal cannot be combined with individual plugin targets"},
      {"all,codex", {}, "all/universal cannot be combined with individual plugin targets"},
      {"universal,foo", {}, "all/universal cannot be combined with individual plugin targets"},
      {"cursor,codex", {"codex", "cursor"}, ""},
      {"Claude, claude-code, CLAUDE_CODE", {"claude-code"}, ""},
      {"vs-code,visual-studio-code,cursor,claudecode,codex", ALL4, ""},
      {"codex,foo,FOO,bar", {}, "unsupported plugin target \"foo,bar" + UNSUPPORTED_TAIL},
      {" Foo, bar ", {}, "unsupported plugin target \"foo,bar" + UNSUPPORTED_TAIL},
      {"vs code", {}, "unsupported plugin target \"vs code" + UNSUPPORTED_TAIL},
      {"\xE3\x80\x80VSCODE\xC2\x85", {"vscode"}, ""},  // Unicode white space around a word
  };
  for (const auto& c : cases) {
    auto got = resolve_plugin_targets(c.request);
    if (c.error.empty()) {
      // ASSERT ends the test at the first wrong row, so *got is only read from a success; the
      // request is streamed so the failing row is named.
      ASSERT_TRUE(got) << c.request << ": " << got.error().text();
      EXPECT_EQ(*got, c.hosts) << c.request;
    } else {
      ASSERT_FALSE(got) << c.request;
      EXPECT_EQ(got.error().text(), c.error) << c.request;
    }
  }
}

// Expected labels: the exact four-host canonical list is "universal", a single entry is echoed as
// given even if unknown, and anything else, including an empty list and a four-entry list holding
// a duplicate, is "multi".
TEST(PluginTargets, TargetModeRule) {
  EXPECT_EQ(target_mode(ALL4), "universal");
  EXPECT_EQ(target_mode({"claude-code"}), "claude-code");
  EXPECT_EQ(target_mode({"foo"}), "foo");
  EXPECT_EQ(target_mode({"codex", "cursor"}), "multi");
  EXPECT_EQ(target_mode({"codex", "claude-code", "cursor"}), "multi");
  EXPECT_EQ(target_mode({}), "multi");
  EXPECT_EQ(target_mode({"codex", "codex", "vscode", "cursor"}), "multi");
}

struct NameCase {
  std::string raw;
  std::string name;  // expected name when error is empty
  std::string error;
};

// Rows trace the name rules: letters are lower-cased and accented Latin letters reduced to their
// base letter, giving "emile-s-cafe"; each run of other characters becomes one hyphen and hyphens
// are trimmed from both ends; a hyphen is also inserted where a capital follows a lower-case
// letter or digit, so "x2Y" gives "x2-y" while "ABC" stays "abc"; the result needs at least one
// ASCII letter or digit and at most 64 characters, so 64 a's pass and 65 fail.
TEST(PluginNames, Normalizes) {
  const std::string no_letters = "plugin name must contain at least one ASCII letter or digit";
  const std::string too_long = "plugin name must be 64 characters or fewer after normalization";
  const NameCase cases[] = {
      {"River", "river", ""},
      {"River Stone", "river-stone", ""},
      {"RiverStone", "river-stone", ""},
      {"\xC3\x89mile's Caf\xC3\xA9", "emile-s-cafe", ""},
      {"\xEF\xAC\x81sh", "fish", ""},  // fi ligature
      {"Stra\xC3\x9F"
       "e",
       "stra-e", ""},  // sharp s has no decomposition
      {"--Soul--", "soul", ""},
      {"aBC", "a-bc", ""},
      {"x2Y", "x2-y", ""},
      {"ABC", "abc", ""},
      {"a\xC3\x80", "a-a", ""},  // accented capital after a lower-case letter
      {"a-B", "a-b", ""},
      {"a - B", "a-b", ""},
      {std::string(64, 'a'), std::string(64, 'a'), ""},
      {std::string(65, 'a'), "", too_long},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "", no_letters},  // only non-Latin letters
      {"!?.,;", "", no_letters},
      {"\xCC\x81\xCC\x82", "", no_letters},  // only combining marks
      {"", "", no_letters},
  };
  for (const auto& c : cases) {
    auto got = normalize_plugin_name(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().text();
      EXPECT_EQ(*got, c.name) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().text(), c.error) << c.raw;
    }
  }
}

// Names the claude-code host keeps for itself, and near misses that stay allowed.
TEST(PluginNames, ReservedByTheClaudeCodeHost) {
  // why holds the expected reason suffix: "-" marks a refusal whose message has no reason part,
  // and an empty string marks a name that must be accepted.
  struct ReservedCase {
    std::string name;
    std::string why;  // empty: allowed
  };
  // Reason for names where "official" and the reserved word meet in either order, with or without
  // a hyphen between them; the near misses show they must adjoin and the word must be exact, since
  // "official-river-claude" and "official-claudette" pass.
  const std::string beside_claude = ": it puts \"official\" beside \"claude\"";
  const std::string beside_anthropic = ": it puts \"official\" beside \"anthropic\"";
  // Exact reserved names get the bare message; the prefixes are refused only with their trailing
  // hyphen, so "claude2" and "cc-plugin" pass.
  const ReservedCase cases[] = {
      {"claude", "-"},
      {"claude-code", "-"},
      {"claude-mods", "-"},
      {"anthropic", "-"},
      {"anthropics", "-"},
      {"claude-helper", ": it begins with \"claude-\""},
      {"claude-official", ": it begins with \"claude-\""},
      {"anthropic-helper", ": it begins with \"anthropic-\""},
      {"anthropics-x", ": it begins with \"anthropics-\""},
      {"cc-plugin-river", ": it begins with \"cc-plugin-\""},
      {"official-claude", beside_claude},
      {"my-official-claude-soul", beside_claude},
      {"officialclaude", beside_claude},
      {"river-claudeofficial", beside_claude},
      {"official-anthropic", beside_anthropic},
      {"river-anthropic-official", beside_anthropic},
      {"anthropicofficial", beside_anthropic},
      // Near misses: no reserved word, prefix or pairing.
      {"river", ""},
      {"claudette", ""},
      {"claude2", ""},
      {"my-claude", ""},
      {"river-anthropic", ""},
      {"anthropical-x", ""},
      {"cc-plugin", ""},
      {"cc-plugins-x", ""},
      {"official-river-claude", ""},
      {"official-claudette", ""},
      {"unofficialclaude", ""},
      {"official", ""},
      {"official-anthropics", ""},
  };
  for (const auto& c : cases) {
    // Expected text: the quoted name, the fixed clause, the reason only when why is not "-", then
    // the advice; for "claude" that is plugin name "claude" is reserved by the claude-code host;
    // choose another plugin name.
    const std::string text = "plugin name \"" + c.name + "\" is reserved by the claude-code host" +
                             (c.why == "-" ? "" : c.why) + "; choose another plugin name";
    // Three host sets containing claude-code, alone, beside one other host and in the full set, so
    // refusal is shown to depend only on its presence.
    for (const Hosts& targets : {ALL4, Hosts{"claude-code"}, Hosts{"codex", "claude-code"}}) {
      auto got = check_reserved_plugin_name(c.name, targets);
      if (c.why.empty()) {
        EXPECT_TRUE(got) << c.name << ": " << got.error().text();
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), text);
      }
    }
    // Hosts that reserve nothing accept every name.
    for (const Hosts& targets :
         {Hosts{"codex"}, Hosts{"vscode", "cursor"}, Hosts{"codex", "vscode", "cursor"}}) {
      EXPECT_TRUE(check_reserved_plugin_name(c.name, targets)) << c.name;
    }
  }
}

}  // namespace
