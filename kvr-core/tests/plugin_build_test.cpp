/*
 * Tests for building a plugin from a sealed soul package. Each test starts from a fresh fixture: a
 * package sealed under souls() and an empty out() export root. build() fills in the fixture's soul
 * id and both roots. The tests cover several things: a byte-for-byte comparison with a
 * hand-written tree, which adapter files each target set writes, name, author and role rendering,
 * and refusals that must leave the export root exactly as it was. They also cover fault injection
 * and staging-folder cleanup. Fault injection uses the os::fault counters in a fixed order: reset,
 * count the calls a successful run makes, reset again, then fail_nth on one of those calls.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <regex>

#include "kvr_core/hash.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/verify.hpp"
#include "plugin_support.hpp"
#include "plugins_swapper.hpp"

namespace {

namespace fs = std::filesystem;

namespace plugin = kvr_core::plugin;
namespace hash = kvr_core::hash;
namespace os = kvr_core::os;
using kvr_core::json::Value;
using plugin_test::read_bytes;
using plugin_test::TempDir;
using plugin_test::tree_of;
using plugin_test::write_bytes;

// The four hosts in the order builds report them, which is also the order verify_plugin checks
// against.
const std::vector<std::string> ALL4 = {"codex", "claude-code", "vscode", "cursor"};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes just past the inserted text, so replacement text that contains `from` is
  // not rescanned.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class PluginBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seals the sample soul into souls(). soul_id is dereferenced without a check, so every test
    // assumes sealing succeeded.
    outcome_ = plugin_test::seal_river(souls());
    soul_id_ = *outcome_.soul_id;
    // out() must exist and be empty, because tree_of(out()) is the baseline most refusal checks
    // compare against.
    fs::create_directories(out());
  }
  fs::path souls() const { return tmp_ / "souls"; }
  fs::path out() const { return tmp_ / "out"; }
  fs::path package() const { return souls() / soul_id_; }

  // With no name or author given, the builder takes both from the package. For the sample soul the
  // plugin is called "river".
  plugin::PluginBuildResult build(const std::string& targets = "universal",
                                  std::optional<std::string_view> name = std::nullopt,
                                  std::optional<std::string_view> author = std::nullopt) {
    return plugin::build_plugin_create_only(soul_id_, souls(), out(), name, author, targets);
  }

  // Checks a refusal and that the export root was left exactly as it was.
  void expect_refused_unchanged(const plugin::PluginBuildResult& r, const std::string& message,
                                const std::set<std::string>& before) {
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.message, message);
    // A refusal must leave every optional result field empty, not just set ok to false.
    EXPECT_FALSE(r.soul_id || r.plugin_name || r.plugin_dir || r.target || r.bundle_hash);
    EXPECT_TRUE(r.targets.empty());
    EXPECT_EQ(tree_of(out()), before);
  }

  TempDir tmp_;
  kvr_core::init::InitOutcome outcome_;
  std::string soul_id_;
};

// The whole exported tree, byte for byte, against files written by hand. Values that
// depend on the sealed package are filled in from the package itself.
TEST_F(PluginBuild, UniversalExportMatchesTheHandWrittenTree) {
  const auto r = build();
  ASSERT_TRUE(r.ok) << r.message;

  const fs::path expected_root = plugin_test::data_dir() / "river" / "export";
  // The package's three files are copied under assets/kvr/souls/<soul id>/ inside the plugin.
  const std::string copies = "assets/kvr/souls/" + soul_id_ + "/";
  std::map<std::string, std::string> expected;  // path under the export root -> bytes
  for (const auto& entry : fs::recursive_directory_iterator(expected_root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(expected_root).generic_string();
    // Hand-written files carry a {{SOUL_ID}} placeholder because the id is only known after
    // sealing.
    expected[rel] = replace_all(read_bytes(entry.path()), "{{SOUL_ID}}", soul_id_);
  }
  // The copies must equal the package's files byte for byte, so the expected bytes are read
  // straight from the package.
  for (const char* name : {"soul.md", "bedrock.lock.json", "ledger.jsonl"}) {
    expected["plugins/river/" + copies + name] = read_bytes(package() / name);
  }
  // The packaged soul.md is the hand-written one with the soul id stamped in.
  EXPECT_EQ(expected["plugins/river/" + copies + "soul.md"],
            replace_all(read_bytes(plugin_test::river_soul_md()), "soul_id: pending\n",
                        "soul_id: " + soul_id_ + "  # assigned at kvr init-soul\n"));

  // Fill the provenance: per-file digests of the expected bytes, and both totals.
  std::string& provenance = expected["plugins/river/assets/kvr/provenance.json"];
  Value files = Value::object();
  Value core = Value::object();
  // std::map iterates in path order. Only files under the plugin folder count, and provenance.json
  // is skipped because it cannot list its own digest.
  for (const auto& [path, bytes] : expected) {
    const std::string prefix = "plugins/river/";
    if (path.rfind(prefix, 0) != 0 || path == prefix + "assets/kvr/provenance.json") continue;
    const std::string rel = path.substr(prefix.size());
    const std::string digest = hash::sha256_hex(bytes);
    provenance = replace_all(provenance, "{{SHA:" + rel + "}}", digest);
    files[rel] = digest;
    // A path whose first character is '.' lies in a top-level adapter folder. Such files join the
    // bundle hash but not the core hash.
    if (rel[0] != '.') core[rel] = digest;
  }
  // Seven files are hashed in all, with provenance.json left out. A wrong count would mean the
  // hand-written tree or the copies changed.
  ASSERT_EQ(files.size(), 7u);
  provenance = replace_all(provenance, "{{CORE_HASH}}", hash::hash_payload(core));
  provenance = replace_all(provenance, "{{BUNDLE_HASH}}", hash::hash_payload(files));
  provenance = replace_all(provenance, "{{BEDROCK_HASH}}", *outcome_.bedrock_hash);
  provenance = replace_all(provenance, "{{GENESIS_SHA}}", *outcome_.genesis_sha);
  provenance = replace_all(provenance, "{{RECEIPT_HASH}}",
                           (*outcome_.receipt)["receipt_hash"].get<std::string>());
  // Any placeholder left over means the provenance template names a file or total this test does
  // not fill.
  ASSERT_EQ(provenance.find("{{"), std::string::npos) << provenance;

  std::set<std::string> expected_tree;
  for (const auto& [path, bytes] : expected) {
    expected_tree.insert(path);
    // tree_of lists folders with a trailing slash. Every ancestor of each expected file is added
    // in that form. For example, "a/b/c" adds "a/b/" and "a/".
    for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
      expected_tree.insert(p.generic_string() + "/");
    }
  }
  EXPECT_EQ(tree_of(out()), expected_tree);
  for (const auto& [path, bytes] : expected) {
    EXPECT_EQ(read_bytes(out() / path), bytes) << path;
  }

  EXPECT_EQ(r.message,
            "River universal plugin built and verified at " + (out() / "plugins/river").string());
  EXPECT_EQ(r.soul_id, soul_id_);
  EXPECT_EQ(r.plugin_name, "river");
  EXPECT_EQ(r.plugin_dir, out() / "plugins" / "river");
  EXPECT_EQ(r.target, "universal");
  EXPECT_EQ(r.targets, ALL4);
  EXPECT_EQ(r.bundle_hash, hash::hash_payload(files));
  EXPECT_FALSE(r.refused);
  // The built folder must pass the verifier for all four hosts, not only match the expected bytes.
  EXPECT_TRUE(plugin::verify_plugin(*r.plugin_dir, ALL4).ok);
  // The plugin's soul copies are themselves a storage root holding the verified package.
  EXPECT_TRUE(kvr_core::verify::soul_verify(soul_id_, out() / "plugins/river/assets/kvr/souls").ok);
}

// Each single-host or partial target set must write exactly its own manifests and marketplaces and
// none of the others.
TEST_F(PluginBuild, SingleHostExportsWriteOnlyTheirFiles) {
  struct Case {
    std::string targets;
    std::string mode;
    std::vector<std::string> hosts;
    std::vector<std::string> present;  // adapter / marketplace files that must exist
  };
  // The second case's host has no manifest folder of its own and shares another host's. Two hosts
  // give mode "multi", and they come back in ALL4 order, not the order given.
  const Case cases[] = {
      {"codex",
       "codex",
       {"codex"},
       {"plugins/river/.codex-plugin/plugin.json", ".agents/plugins/marketplace.json"}},
      {"vscode",
       "vscode",
       {"vscode"},
       {"plugins/river/.claude-plugin/plugin.json", ".claude-plugin/marketplace.json"}},
      {"cursor,codex",
       "multi",
       {"codex", "cursor"},
       {"plugins/river/.codex-plugin/plugin.json", "plugins/river/.cursor-plugin/plugin.json",
        ".agents/plugins/marketplace.json", ".cursor-plugin/marketplace.json"}},
  };
  const std::vector<std::string> adapter_files = {
      "plugins/river/.codex-plugin/plugin.json",  "plugins/river/.claude-plugin/plugin.json",
      "plugins/river/.cursor-plugin/plugin.json", ".agents/plugins/marketplace.json",
      ".claude-plugin/marketplace.json",          ".cursor-plugin/marketplace.json"};
  for (const auto& c : cases) {
    // Plugin creation refuses when anything exists at the plugin's place, so each case starts from
    // an empty export root.
    fs::remove_all(out());
    fs::create_directories(out());
    const auto r = build(c.targets);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.target, c.mode);
    EXPECT_EQ(r.targets, c.hosts);
    for (const auto& f : adapter_files) {
      const bool wanted = std::find(c.present.begin(), c.present.end(), f) != c.present.end();
      // Each of the six adapter files is checked both ways: a listed file must exist and an
      // unlisted one must not.
      EXPECT_EQ(fs::exists(out() / f), wanted) << c.targets << " " << f;
    }
    const Value p =
        *kvr_core::json::parse(read_bytes(out() / "plugins/river/assets/kvr/provenance.json"));
    EXPECT_EQ(p["target"], c.mode);
    // The provenance must record the same mode and the same adapter map that adapters_record gives
    // for those hosts.
    EXPECT_EQ(p["adapters"], plugin::adapters_record(c.hosts));
  }
}

TEST_F(PluginBuild, NamesAuthorsAndDiminutives) {
  // Adds a diminutive and an operator line to the soul text, so one package carries two invocation
  // names and an author source.
  const std::string text = replace_all(read_bytes(plugin_test::river_soul_md()), "role: calm",
                                       "diminutive: Riv\noperator: Ada Quill\nrole: calm");
  write_bytes(tmp_ / "dim/soul.md", text);
  // The package is sealed in its own temporary folder, so the fixture's package and export root
  // stay untouched.
  TempDir other;
  auto sealed = plugin_test::seal_river(other / "souls", tmp_ / "dim/soul.md");
  ASSERT_TRUE(sealed.ok);
  auto r = plugin::build_plugin_create_only(*sealed.soul_id, other / "souls", other / "out",
                                            "River Stone", std::nullopt, "claude");
  ASSERT_TRUE(r.ok) << r.message;
  // The display name is lowercased and its space becomes a hyphen. The skill folder is named after
  // that slug.
  EXPECT_EQ(r.plugin_name, "river-stone");
  const fs::path dir = other / "out/plugins/river-stone";
  const std::string skill = read_bytes(dir / "skills/river-stone/SKILL.md");
  // Invocation names appear in the skill description as escaped quoted strings: the display name
  // first, then the diminutive.
  EXPECT_NE(skill.find("asks for \\\"River\\\", \\\"Riv\\\" or"), std::string::npos);
  EXPECT_NE(skill.find("name: river-stone\n"), std::string::npos);
  const Value m = *kvr_core::json::parse(read_bytes(dir / ".claude-plugin/plugin.json"));
  // With no author argument, the operator field becomes the manifest author and the marketplace
  // owner.
  EXPECT_EQ(m["author"]["name"], "Ada Quill");
  const Value market =
      *kvr_core::json::parse(read_bytes(other / "out/.claude-plugin/marketplace.json"));
  EXPECT_EQ(market["owner"]["name"], "Ada Quill");

  // An author argument wins, even when empty.
  auto empty_author = plugin::build_plugin_create_only(*sealed.soul_id, other / "souls",
                                                       other / "out2", std::nullopt, "", "codex");
  ASSERT_TRUE(empty_author.ok) << empty_author.message;
  const Value codex =
      *kvr_core::json::parse(read_bytes(other / "out2/plugins/river/.codex-plugin/plugin.json"));
  EXPECT_EQ(codex["author"]["name"], "");
  EXPECT_EQ(codex["interface"]["developerName"], "");
}

// A missing role falls back to fixed text, while a role line with an empty value is kept empty.
TEST_F(PluginBuild, RoleFallsBackOnlyWhenAbsent) {
  const std::string river = read_bytes(plugin_test::river_soul_md());
  // The first case deletes the role line and expects the fallback. The second keeps "role:" with
  // nothing after it and expects an empty role.
  const std::pair<std::string, std::string> cases[] = {
      {replace_all(river, "role: calm collaborator for everyday work\n", ""),
       "- Hold the role: authored identity."},
      {replace_all(river, "role: calm collaborator for everyday work\n", "role:\n"),
       "- Hold the role: ."},
  };
  for (const auto& [text, line] : cases) {
    TempDir other;
    write_bytes(other / "draft/soul.md", text);
    auto sealed = plugin_test::seal_river(other / "souls", other / "draft/soul.md");
    ASSERT_TRUE(sealed.ok) << sealed.message;
    auto r = plugin::build_plugin_create_only(*sealed.soul_id, other / "souls", other / "out",
                                              std::nullopt, std::nullopt, "cursor");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_NE(read_bytes(*r.plugin_dir / "skills/river/SKILL.md").find("\n" + line + "\n"),
              std::string::npos)
        << line;
  }
}

TEST_F(PluginBuild, RefusalsBeforeAnythingIsWritten) {
  // The plugins folder exists beforehand, so each refusal must also leave a plugins folder it did
  // not create in place.
  fs::create_directories(out() / "plugins");
  const auto before = tree_of(out());
  const std::string plugin_dir = (out() / "plugins/river").string();
  struct Case {
    std::string soul_id;
    std::string targets;
    std::optional<std::string> name;
    std::string message;
  };
  // In the first case the targets are also empty, yet the soul id message wins, so the id is
  // checked before the targets. Uppercase hex fails just as eleven digits do. Reserved names are
  // compared after slugging, for example "Official Claude" becomes "official-claude".
  const Case cases[] = {
      {"soul_0123456789AB", "", std::nullopt, "REFUSED: soul_id must match soul_[0-9a-f]{12}"},
      {"soul_0123456789a", "universal", std::nullopt,
       "REFUSED: soul_id must match soul_[0-9a-f]{12}"},
      {soul_id_, "", std::nullopt, "REFUSED: at least one plugin target is required"},
      {soul_id_, "emacs", std::nullopt,
       "REFUSED: unsupported plugin target \"emacs\" — use universal, codex, claude-code, vscode, "
       "or cursor"},
      {"soul_000000000000", "universal", std::nullopt,
       "REFUSED: cannot package soul_000000000000 — soul verification MISSING: soul package not "
       "found: " +
           (souls() / "soul_000000000000").string()},
      {soul_id_, "universal", std::string("!!!"),
       "REFUSED: plugin name must contain at least one ASCII letter or digit"},
      {soul_id_, "universal", std::string(""),
       "REFUSED: plugin name must contain at least one ASCII letter or digit"},
      {soul_id_, "universal", std::string("Claude"),
       "REFUSED: plugin name \"claude\" is reserved by the claude-code host; choose another plugin "
       "name"},
      {soul_id_, "claude", std::string("Anthropic Helper"),
       "REFUSED: plugin name \"anthropic-helper\" is reserved by the claude-code host: it begins "
       "with "
       "\"anthropic-\"; choose another plugin name"},
      {soul_id_, "codex,claude-code", std::string("Official Claude"),
       "REFUSED: plugin name \"official-claude\" is reserved by the claude-code host: it puts "
       "\"official\" "
       "beside \"claude\"; choose another plugin name"},
  };
  for (const auto& c : cases) {
    auto r = plugin::build_plugin_create_only(c.soul_id, souls(), out(), c.name, std::nullopt,
                                              c.targets);
    expect_refused_unchanged(r, c.message, before);
  }

  // Something already at the plugin's place: a folder, a file, a link to something.
  for (int kind = 0; kind < 3; ++kind) {
    if (kind == 0) fs::create_directories(out() / "plugins/river");
    if (kind == 1) write_bytes(out() / "plugins/river", "x");
    if (kind == 2) fs::create_symlink(souls(), out() / "plugins/river");
    // The baseline is taken after the entry is made, so the check is that the build added or
    // removed nothing around it.
    const auto with_thing = tree_of(out());
    expect_refused_unchanged(build(), "REFUSED: plugin already exists at " + plugin_dir,
                             with_thing);
    fs::remove_all(out() / "plugins/river");
  }
}

// Reserved-name rules apply only when their host is a target. The first name is exactly the
// reserved word but its host is absent. The other two only contain that word, without matching the
// exact, prefix or paired forms.
TEST_F(PluginBuild, ReservedNamesAreOnlyRefusedWhereClaudeCodeIsATarget) {
  const std::pair<std::string, std::string> exports[] = {
      {"Claude", "codex,vscode,cursor"}, {"Claudette", "universal"}, {"My Claude", "claude-code"}};
  for (const auto& [name, targets] : exports) {
    // Each name builds into its own fresh root, so success depends only on the name and targets.
    TempDir root;
    auto r = plugin::build_plugin_create_only(soul_id_, souls(), root.path(), name, std::nullopt,
                                              targets);
    EXPECT_TRUE(r.ok) << name << " " << targets << ": " << r.message;
  }
}

TEST_F(PluginBuild, TamperedSourcePackageIsRefused) {
  // Appending text after sealing must make verification report tampering, and the build must
  // refuse before writing anything.
  write_bytes(package() / "soul.md", read_bytes(package() / "soul.md") + "\n## 6 — x\n");
  const auto r = build();
  EXPECT_EQ(r.message.rfind("REFUSED: cannot package " + soul_id_ +
                                " — soul verification FAILED: FAILED — TAMPER: ",
                            0),
            0u)
      << r.message;
  // out() was created empty by SetUp, so an empty tree proves nothing was written.
  EXPECT_TRUE(tree_of(out()).empty());
}

TEST_F(PluginBuild, ReceiptProblemsRefuseAndCleanUp) {
  // A receipt that parses but is not an object refuses the build, and the export root stays empty.
  write_bytes(package() / "receipt.json", "[]");
  expect_refused_unchanged(build(), "REFUSED: source receipt must contain an object", {});

  fs::remove(package() / "receipt.json");
  // Without a receipt the build still succeeds, and the provenance records the receipt hash as
  // null.
  const auto r = build("codex");
  ASSERT_TRUE(r.ok) << r.message;
  const Value p = *kvr_core::json::parse(read_bytes(*r.plugin_dir / "assets/kvr/provenance.json"));
  EXPECT_TRUE(p["source_receipt_hash"].is_null());
}

TEST_F(PluginBuild, UnreadableLedgerAtBuildTime) {
  plugin_test::FaultReset reset;
  // The build verifies the package first, then reads soul.md, the lock and the ledger:
  // the third open after the verification opens the ledger, the third read is the
  // first piece of its copy and the fourth the one that finds its end.
  const std::pair<os::Call, int> faults[] = {
      {os::Call::Open, 3}, {os::Call::Read, 3}, {os::Call::Read, 4}};
  for (const auto& [kind, after_verify] : faults) {
    // Verification runs alone, with fresh counters, to learn how many calls of this kind come
    // before the build's own reads.
    os::fault::reset();
    (void)kvr_core::verify::soul_verify(soul_id_, souls());
    const auto before = os::fault::calls_made(kind);
    os::fault::reset();
    // This relies on the build's verification making exactly as many calls of this kind as the
    // standalone run.
    os::fault::fail_nth(kind, static_cast<int>(before) + after_verify, EIO);
    expect_refused_unchanged(build(),
                             "REFUSED: ledger unreadable — Input/output error (os error 5)", {});
  }
}

TEST_F(PluginBuild, PluginsRootMadeByAFailedBuildIsRemoved) {
  plugin_test::FaultReset reset;
  // The first write fails with no plugins folder present. The folder the build created must be
  // removed, leaving the root empty.
  os::fault::fail_nth(os::Call::Write, 1, ENOSPC);
  expect_refused_unchanged(build(), "REFUSED: No space left on device (os error 28)", {});

  // When the plugins folder already existed, the same failure must keep it, so the tree is just
  // "plugins/".
  fs::create_directories(out() / "plugins");
  os::fault::fail_nth(os::Call::Write, 1, ENOSPC);
  expect_refused_unchanged(build(), "REFUSED: No space left on device (os error 28)", {"plugins/"});
}

TEST_F(PluginBuild, ExistingMarketplaceFileRefusesPublication) {
  // A marketplace file left at the export root blocks publication. The refusal must also remove
  // the plugin it had staged.
  write_bytes(out() / ".claude-plugin/marketplace.json", "{}");
  const auto before = tree_of(out());
  expect_refused_unchanged(
      build(),
      "REFUSED: universal plugin publication failed — marketplace already exists at " +
          (out() / ".claude-plugin/marketplace.json").string() + "; choose a new export folder",
      before);
}

// Every single failing file-system call during a build either ends in a refusal that
// leaves the export root as it was, or (for calls whose failure is tolerated) in a
// verified plugin.
TEST_F(PluginBuild, AnyFailingCallLeavesNothingHalfDone) {
  // For each call kind, every call a successful build makes is failed once, in turn.
  plugin_test::FaultReset reset;
  const os::Call kinds[] = {os::Call::Open,    os::Call::Read,  os::Call::Write,  os::Call::Fsync,
                            os::Call::Close,   os::Call::Mkdir, os::Call::Rename, os::Call::Lstat,
                            os::Call::ReadDir, os::Call::Chmod};
  for (const auto kind : kinds) {
    os::fault::reset();
    // A clean run first counts how many calls of this kind a build makes. Its output is then
    // cleared so each failing run starts from an empty root.
    ASSERT_TRUE(build().ok);
    const auto calls = os::fault::calls_made(kind);
    fs::remove_all(out());
    fs::create_directories(out());
    for (std::uint64_t n = 1; n <= calls; ++n) {
      os::fault::reset();
      os::fault::fail_nth(kind, static_cast<int>(n), EIO);
      const auto r = build();
      os::fault::reset();
      // A failure the build tolerates must still yield a plugin that verifies for all four hosts.
      if (r.ok) {
        EXPECT_TRUE(plugin::verify_plugin(*r.plugin_dir, ALL4).ok);
      } else {
        EXPECT_EQ(r.message.rfind("REFUSED: ", 0), 0u);
        // Nothing the build made stays, the plugins folder included.
        EXPECT_EQ(tree_of(out()), std::set<std::string>{})
            << "call " << static_cast<int>(kind) << " #" << n << ": " << r.message;
      }
      // The root is emptied again, so the next failing call starts from the same state.
      fs::remove_all(out());
      fs::create_directories(out());
    }
  }
}

// A look into plugins changes nothing: it sorts what a build that ended mid-work left
// (a staging folder nobody holds) from everything else; clearing then takes only those
// staging folders and keeps plugins, even empty.
TEST_F(PluginBuild, TheLookIntoPluginsSortsAndTheClearingTakesOnlyAbandonedStages) {
  // The plugins folder is laid out as follows. Stage 1 is an unlocked folder with content. Stage 2
  // is a folder held locked below. Stage 3 is a plain file. Stage 4 is a link to a folder
  // elsewhere. "river" is an ordinary plugin. Only stage 1 should count as abandoned.
  write_bytes(out() / "plugins/.kvr-plugin-stage-1-1/river/SKILL.md", "half");
  fs::create_directories(out() / "plugins/.kvr-plugin-stage-2-2");
  write_bytes(out() / "plugins/.kvr-plugin-stage-3-3", "a file");
  fs::create_directories(out() / "plugins/river");
  fs::create_directories(out() / "elsewhere/.kvr-plugin-stage-5-5");
  fs::create_directory_symlink(out() / "elsewhere/.kvr-plugin-stage-5-5",
                               out() / "plugins/.kvr-plugin-stage-4-4");
  // The lock on stage 2 lasts as long as in_use lives, marking the folder as held by a running
  // build.
  auto in_use = os::open_dir_at(nullptr, out() / "plugins/.kvr-plugin-stage-2-2");
  ASSERT_TRUE(in_use && *os::try_lock(*in_use));
  const auto before = tree_of(out());

  auto look = plugin::look_into_plugins(out());
  ASSERT_TRUE(look) << look.error().text();
  EXPECT_EQ(tree_of(out()), before);
  // Files, links and locked folders all go to others, listed by name, even though they carry the
  // staging prefix.
  ASSERT_EQ(look->abandoned.size(), 1u);
  EXPECT_EQ(look->abandoned[0].name, ".kvr-plugin-stage-1-1");
  EXPECT_EQ(look->others,
            (std::vector<std::string>{".kvr-plugin-stage-2-2", ".kvr-plugin-stage-3-3",
                                      ".kvr-plugin-stage-4-4", "river"}));
  // Held locked by the look: another look sees it in use.
  auto again = plugin::look_into_plugins(out());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->abandoned.empty());

  // Clearing works from the earlier look's findings and removes only the stage-1 folder and its
  // contents.
  plugin::clear_abandoned_plugin_stages(*look);
  auto after = before;
  for (auto it = after.begin(); it != after.end();) {
    // The prefix matches both the folder entry itself, with its trailing slash, and everything
    // beneath it.
    it = it->rfind("plugins/.kvr-plugin-stage-1-1/", 0) == 0 ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(tree_of(out()), after);

  fs::remove_all(out() / "plugins");
  // With an abandoned stage as the only entry, clearing empties plugins but must not remove the
  // folder itself.
  fs::create_directories(out() / "plugins/.kvr-plugin-stage-1-1");
  auto only = plugin::look_into_plugins(out());
  ASSERT_TRUE(only);
  plugin::clear_abandoned_plugin_stages(*only);
  EXPECT_EQ(tree_of(out() / "plugins"), std::set<std::string>{});
  EXPECT_TRUE(fs::is_directory(out() / "plugins"));

  fs::remove_all(out() / "plugins");
  fs::create_directory_symlink(out() / "elsewhere", out() / "plugins");
  // A plugins folder that is a symbolic link makes the look fail instead of sorting anything.
  EXPECT_FALSE(plugin::look_into_plugins(out()));
}

// A neighbour who, as soon as a build's staging folder appears, swaps the plugins folder
// for a link to a plugins folder of their own, or the staging folder for one of theirs,
// holding a complete plugin of another soul under the same names (staged and published;
// kvr_test::PluginsSwapper). What the build records and answers (the provenance, its
// staged check, publication's check, the bundle hash) must be about the bytes it
// published.
TEST_F(PluginBuild, ASwappedPluginsOrStagingFolderLendsNoBytes) {
  using Swap = kvr_test::PluginsSwapper::Swap;
  // The decoy soul differs only by a diminutive, so its skill bytes, and therefore its bundle
  // hash, differ from River's.
  const std::string other_md = replace_all(read_bytes(plugin_test::river_soul_md()), "role: calm",
                                           "diminutive: Riv\nrole: calm");
  write_bytes(tmp_ / "other/soul.md", other_md);
  auto sealed = plugin_test::seal_river(tmp_ / "other-souls", tmp_ / "other/soul.md");
  ASSERT_TRUE(sealed.ok);
  const fs::path decoy = tmp_ / "decoy";
  const auto theirs = plugin::build_plugin_create_only(*sealed.soul_id, tmp_ / "other-souls", decoy,
                                                       std::nullopt, std::nullopt, "universal");
  ASSERT_TRUE(theirs.ok) << theirs.message;
  for (const auto& [swap, what] : {std::pair{Swap::PluginsForALink, "plugins for a link"},
                                   std::pair{Swap::StagingFolder, "the staging folder"}}) {
    std::map<std::string, int> tally;
    int swapped_exports = 0;
    // Timing varies between runs, so twelve trials are made, and at least one successful build
    // must have seen a swap.
    for (int trial = 0; trial < 12; ++trial) {
      SCOPED_TRACE(std::string(what) + ", trial " + std::to_string(trial));
      fs::remove_all(out());
      fs::create_directories(out() / "plugins");
      // The neighbour watches the plugins folder for this build's staging folder and makes its
      // swap in the mode being tested.
      kvr_test::PluginsSwapper neighbour(out() / "plugins", decoy / "plugins", "river", swap);
      // The explicit name "river" matches the decoy plugin's name, so swapped folders present the
      // same paths.
      const auto r = build("universal", "river");
      // A staging folder swapped before the build opened it, or after it was gone, is no
      // lie: the build refuses, or never saw the swap.
      const bool swapped = neighbour.undo();
      if (!r.ok) {
        ++tally["refused: " + r.message.substr(0, 120)];
        continue;
      }
      const auto mine = plugin::verify_plugin(out() / "plugins/river", ALL4);
      EXPECT_TRUE(mine.ok) << mine.message;
      EXPECT_EQ(r.bundle_hash, mine.bundle_hash);
      // A matching hash would mean the build reported the decoy's bytes as its own.
      EXPECT_NE(r.bundle_hash, theirs.bundle_hash);
      swapped_exports += swapped;
      ++tally[mine.ok && r.bundle_hash == mine.bundle_hash ? "exported, about its own bytes"
                                                           : "exported, about other bytes"];
    }
    EXPECT_GT(swapped_exports, 0) << what;
    // The tally is only printed, to show how often each outcome came up; it is not asserted.
    for (const auto& [state, count] : tally)
      std::printf("[ swapper  ] %s: %dx %s\n", what, count, state.c_str());
  }
}

}  // namespace
