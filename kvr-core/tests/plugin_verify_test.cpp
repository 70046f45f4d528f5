/*
 * Exercises plugin::verify_plugin and verify_plugin_at on plugin folders freshly built from a
 * sealed River soul, pinning the exact ordered list of findings each kind of damage yields. The
 * PluginVerify fixture seals River into a temporary souls store in SetUp, build exports a plugin,
 * and helpers read, edit and rewrite the package's provenance.json. rerecord_files re-hashes the
 * present tree into that record, so a test can change a file and see only the checks it targets.
 * Most tests tamper with one thing, then compare errors, ok and the reported fields; the last two
 * replace or swap parts of the path with links and show the verifier never reads through them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kvr_core/hash.hpp"
#include "kvr_core/plugin.hpp"
#include "plugin_support.hpp"

namespace {

namespace fs = std::filesystem;

namespace plugin = kvr_core::plugin;
using kvr_core::json::Value;
using plugin_test::read_bytes;
using plugin_test::TempDir;
using plugin_test::write_bytes;
using Findings = std::vector<std::string>;

// Canonical host order, the order verify_plugin reports targets in.
const std::vector<std::string> ALL4 = {"codex", "claude-code", "vscode", "cursor"};

// A sealed River exported once per test, into a fresh export root.
class PluginVerify : public ::testing::Test {
 protected:
  // Seals River into tmp_/souls; every build and verify in the test uses this soul_id.
  void SetUp() override { soul_id_ = *plugin_test::seal_river(tmp_ / "souls").soul_id; }

  // Exports into tmp_/out with the two optional arguments unset; the default request gives the
  // four-host plugin. A failed build records its message and returns an empty path instead of
  // stopping the test.
  fs::path build(const std::string& targets = "universal") {
    auto r = plugin::build_plugin_create_only(soul_id_, tmp_ / "souls", tmp_ / "out", std::nullopt,
                                              std::nullopt, targets);
    EXPECT_TRUE(r.ok) << r.message;
    return r.plugin_dir.value_or(fs::path());
  }

  // Parses the package's own record; the result is dereferenced, so it is only called on records
  // left as valid JSON.
  static Value provenance_of(const fs::path& dir) {
    return *kvr_core::json::parse(read_bytes(dir / "assets/kvr/provenance.json"));
  }
  static void write_provenance(const fs::path& dir, const Value& p) {
    write_bytes(dir / "assets/kvr/provenance.json", plugin::pretty_json(p));
  }
  template <typename Edit>
  static void edit_provenance(const fs::path& dir, Edit edit) {
    // Read, edit, write: the edit works on a parsed copy, and nothing reaches disk until
    // write_provenance.
    Value p = provenance_of(dir);
    edit(p);
    write_provenance(dir, p);
  }
  // Records the folder's present files and totals, so that only the checks under test
  // can fail.
  static void rerecord_files(const fs::path& dir) {
    // Hashes every file now in the tree; the record's own entry is removed because the record
    // would otherwise have to hold a digest of itself, which changes each time it is written.
    auto files = plugin::collect_file_hashes(dir);
    ASSERT_TRUE(files);
    files->erase("assets/kvr/provenance.json");
    edit_provenance(dir, [&](Value& p) {
      // The map and both totals are rewritten together so they agree; the skill-digest tamper case
      // shows the verifier checks each of them.
      p["files"] = plugin::files_object(*files);
      p["core_hash"] = plugin::core_hash(*files);
      p["bundle_hash"] = plugin::bundle_hash(*files);
    });
  }

  TempDir tmp_;
  std::string soul_id_;
};

// Baseline: a fresh universal export passes with no findings and reports the soul id, the name
// taken from the folder, the recorded bundle hash and the four hosts in canonical order.
TEST_F(PluginVerify, UntouchedUniversalPluginVerifies) {
  const fs::path dir = build();
  const auto r = plugin::verify_plugin(dir, ALL4);
  EXPECT_EQ(r.verdict, "VERIFIED");
  EXPECT_EQ(r.message, "VERIFIED — river plugin structure, hashes, and KVR soul proof are intact");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.soul_id, soul_id_);
  EXPECT_EQ(r.plugin_name, "river");
  EXPECT_EQ(r.bundle_hash, provenance_of(dir)["bundle_hash"].get<std::string>());
  EXPECT_EQ(r.targets, ALL4);
  // A trailing separator names the same folder.
  EXPECT_TRUE(plugin::verify_plugin(dir.string() + "/", ALL4).ok);
}

// Four failures that end verification at one finding: a missing record, a link inside the tree, a
// record with text after its JSON value, and a root that does not exist. The first two blocks
// restore what they changed, so each later block starts from an intact plugin.
TEST_F(PluginVerify, EarlyStops) {
  const fs::path dir = build();
  {
    const fs::path moved = dir.parent_path() / "prov.json";
    // Moved rather than deleted so the rename below can restore it; the finding carries the OS
    // error text with its number.
    fs::rename(dir / "assets/kvr/provenance.json", moved);
    const auto r = plugin::verify_plugin(dir, ALL4);
    const std::string finding =
        "KVR provenance is missing or unreadable — No such file or directory (os error 2)";
    EXPECT_EQ(r.message, "FAILED — " + finding);
    EXPECT_EQ(r.errors, Findings{finding});
    // With no record read, the result carries no targets, soul id, name or bundle hash.
    EXPECT_TRUE(r.targets.empty());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.soul_id || r.plugin_name || r.bundle_hash);
    fs::rename(moved, dir / "assets/kvr/provenance.json");
  }
  {
    // A link to a real file inside the plugin is still refused; the walk names it with its full
    // path before any hash is compared.
    fs::create_symlink(dir / "skills/river/SKILL.md", dir / "skills/link.md");
    const auto r = plugin::verify_plugin(dir, ALL4);
    EXPECT_EQ(r.errors,
              Findings{"plugin tree is unsafe or unreadable — unsupported filesystem entry: " +
                       (dir / "skills/link.md").string()});
    fs::remove(dir / "skills/link.md");
  }
  {
    write_bytes(dir / "assets/kvr/provenance.json", "{\"a\":1} x");
    const auto r = plugin::verify_plugin(dir, ALL4);
    ASSERT_EQ(r.errors.size(), 1u);
    // Only the start of the finding is pinned; the parser's own wording after it is left free.
    EXPECT_EQ(r.errors[0].rfind("KVR provenance is missing or unreadable — trailing characters", 0),
              0u)
        << r.errors[0];
  }
  {
    // A missing root fails in the tree walk, before any record is looked for.
    const auto r = plugin::verify_plugin(tmp_ / "nowhere", ALL4);
    EXPECT_EQ(
        r.errors,
        Findings{"plugin tree is unsafe or unreadable — No such file or directory (os error 2)"});
  }
}

// A record that parses but is an array: verification goes on, every field check runs, and this
// fixed order shows the order the checks run in. Only three manifests are undeclared because the
// vscode adapter has no manifest folder of its own. The name still comes from the folder, so
// plugin_name is set while soul_id and bundle_hash are not.
TEST_F(PluginVerify, EmptyArrayProvenanceReportsEveryCheck) {
  const fs::path dir = build();
  write_bytes(dir / "assets/kvr/provenance.json", "[]\n");
  const auto r = plugin::verify_plugin(dir, ALL4);
  const Findings expected = {
      "provenance targets are missing",
      "provenance target mode does not match its targets",
      "required adapter is missing: codex",
      "required adapter is missing: claude-code",
      "required adapter is missing: vscode",
      "required adapter is missing: cursor",
      "undeclared adapter manifest: .codex-plugin/plugin.json",
      "undeclared adapter manifest: .claude-plugin/plugin.json",
      "undeclared adapter manifest: .cursor-plugin/plugin.json",
      "provenance name does not match plugin folder",
      "provenance plugin version is not strict semver",
      "unsupported provenance schema",
      "provenance file hash map is missing",
      "provenance soul_id is invalid",
      "skill does not reference the packaged sealed soul",
  };
  EXPECT_EQ(r.errors, expected);
  EXPECT_TRUE(r.targets.empty());
  EXPECT_FALSE(r.soul_id || r.bundle_hash);
  EXPECT_EQ(r.plugin_name, "river");
}

// what names the row in failure output; tamper damages a freshly built plugin; expected is the
// exact ordered list of findings, and an empty list means the plugin must still verify.
struct TamperCase {
  const char* what;
  void (*tamper)(const fs::path& dir);
  Findings expected;
};

// Overwrites one entry of the record's files map with a fixed 64-character value, leaving the file
// itself unchanged.
void set_files_digest(const fs::path& dir, const char* key) {
  Value p = *kvr_core::json::parse(read_bytes(dir / "assets/kvr/provenance.json"));
  p["files"][key] = std::string(64, '0');
  write_bytes(dir / "assets/kvr/provenance.json", plugin::pretty_json(p));
}

// Rows show the reach of each digest: a changed skill digest breaks the per-file, bundle and core
// totals, while a changed adapter manifest digest breaks only the per-file and bundle totals, so
// the core total leaves adapter files out. An empty folder adds nothing, since only files are
// tracked, while a hidden file inside an adapter folder is tracked like any other.
TEST_F(PluginVerify, TamperTable) {
  const TamperCase cases[] = {
      {"untracked file",
       [](const fs::path& d) { write_bytes(d / "notes.txt", "hi"); },
       {"untracked plugin file: notes.txt"}},
      {"hidden untracked file in an adapter folder",
       [](const fs::path& d) { write_bytes(d / ".codex-plugin/.x", ""); },
       {"untracked plugin file: .codex-plugin/.x"}},
      {"empty folder", [](const fs::path& d) { fs::create_directories(d / "extra/empty"); }, {}},
      {"skill edited",
       [](const fs::path& d) {
         // One extra line feed is enough to change the file's digest.
         write_bytes(d / "skills/river/SKILL.md", read_bytes(d / "skills/river/SKILL.md") + "\n");
       },
       {"provenance hash mismatch: skills/river/SKILL.md"}},
      {"skill digest changed",
       [](const fs::path& d) { set_files_digest(d, "skills/river/SKILL.md"); },
       {"provenance hash mismatch: skills/river/SKILL.md", "provenance bundle hash mismatch",
        "provenance core hash mismatch"}},
      {"adapter digest changed",
       [](const fs::path& d) { set_files_digest(d, ".cursor-plugin/plugin.json"); },
       {"provenance hash mismatch: .cursor-plugin/plugin.json", "provenance bundle hash mismatch"}},
      {"manifest deleted",
       [](const fs::path& d) { fs::remove(d / ".cursor-plugin/plugin.json"); },
       {"cursor manifest is missing or unreadable",
        "provenance file missing: .cursor-plugin/plugin.json"}},
      {"chain count as text",
       [](const fs::path& d) {
         // The number given as the text "1" is refused, so the comparison checks the JSON type as
         // well as the value.
         edit_provenance(d, [](Value& p) { p["seal"]["chain_count"] = "1"; });
       },
       {"packaged soul chain_count does not match provenance"}},
      {"seal version as float",
       [](const fs::path& d) {
         // Edited as raw text so the record holds the literal 1.0; the find relies on the built
         // record spelling the field as exactly this line, and the finding shows a float is
         // refused where an integer is recorded.
         write_bytes(d / "assets/kvr/provenance.json", [&] {
           std::string t = read_bytes(d / "assets/kvr/provenance.json");
           const std::string from = "\"seal_version\": 1\n";
           t.replace(t.find(from), from.size(), "\"seal_version\": 1.0\n");
           return t;
         }());
       },
       {"packaged soul seal_version does not match provenance"}},
      {"seal kind missing",
       [](const fs::path& d) {
         // A missing key is reported as a mismatch, the same finding as a wrong value.
         edit_provenance(d, [](Value& p) { p["seal"].erase("seal_kind"); });
       },
       {"packaged soul seal_kind does not match provenance"}},
      {"targets out of order",
       [](const fs::path& d) {
         edit_provenance(d, [](Value& p) {
           p["targets"] = Value::array({"claude-code", "codex", "vscode", "cursor"});
         });
       },
       {"provenance targets are not in canonical order"}},
      {"duplicate target",
       [](const fs::path& d) {
         edit_provenance(d, [](Value& p) {
           // One repeat yields three findings: duplicates, order broken by the repeat, and a
           // recorded mode that no longer fits the five-entry list.
           p["targets"] = Value::array({"codex", "claude-code", "vscode", "cursor", "codex"});
         });
       },
       {"provenance targets contain duplicates", "provenance targets are not in canonical order",
        "provenance target mode does not match its targets"}},
      {"unsupported target and non-text entry",
       [](const fs::path& d) {
         edit_provenance(d, [](Value& p) {
           // The number 7 adds no finding of its own; only the unknown text entry is named.
           p["targets"] = Value::array({"codex", "claude-code", "vscode", "cursor", 7, "emacs"});
         });
       },
       {"provenance targets are not in canonical order", "unsupported provenance target: emacs",
        "provenance target mode does not match its targets"}},
      {"extra adapter record",
       [](const fs::path& d) {
         edit_provenance(d, [](Value& p) { p["adapters"]["zed"] = Value::object(); });
       },
       {"undeclared provenance adapter: zed"}},
      {"vscode record wrong",
       [](const fs::path& d) {
         // The vscode record is held to one required value; naming another adapter's manifest is
         // refused.
         edit_provenance(d, [](Value& p) { p["adapters"]["vscode"]["uses"] = "codex"; });
       },
       {"VS Code adapter must declare the Claude Code compatibility manifest"}},
      {"bedrock hash recorded wrong",
       [](const fs::path& d) { edit_provenance(d, [](Value& p) { p["bedrock_hash"] = nullptr; }); },
       {"packaged bedrock hash does not match provenance"}},
      {"soul bytes recorded wrong",
       [](const fs::path& d) {
         edit_provenance(d, [](Value& p) { p["source_soul_sha256"] = ""; });
       },
       {"packaged soul bytes do not match source_soul_sha256"}},
      {"soul id invalid",
       [](const fs::path& d) {
         // An ill-formed id also fails the skill reference check, so two findings come from one
         // edit.
         edit_provenance(d, [](Value& p) { p["soul_id"] = "soul_0123456789AB"; });
       },
       {"provenance soul_id is invalid", "skill does not reference the packaged sealed soul"}},
      {"unknown keys are ignored",
       [](const fs::path& d) {
         // Keys the verifier does not check, holding values of any type, leave the plugin
         // verified.
         edit_provenance(d, [](Value& p) {
           p["generator"] = 5;
           p["kvr_schema"] = nullptr;
           p["memory_included"] = "yes";
           p["source_receipt_hash"] = 1;
         });
       },
       {}},
  };
  for (const auto& c : cases) {
    // Each row builds into its own scratch root, so no row's damage carries into the next.
    TempDir scratch;
    auto r = plugin::build_plugin_create_only(soul_id_, tmp_ / "souls", scratch.path(),
                                              std::nullopt, std::nullopt, "universal");
    ASSERT_TRUE(r.ok) << r.message;
    c.tamper(*r.plugin_dir);
    const auto v = plugin::verify_plugin(*r.plugin_dir, ALL4);
    EXPECT_EQ(v.errors, c.expected) << c.what;
    EXPECT_EQ(v.ok, c.expected.empty()) << c.what;
  }
}

// The folder's own name is the plugin name: after renaming to brook, each record naming river
// disagrees and the skill is looked for under the new name, so SKILL.md is missing; the vscode
// adapter has no manifest, hence three manifest findings.
TEST_F(PluginVerify, RenamedFolderIsComparedByItsNewName) {
  const fs::path dir = build();
  const fs::path renamed = dir.parent_path() / "brook";
  fs::rename(dir, renamed);
  const auto r = plugin::verify_plugin(renamed, ALL4);
  const Findings expected = {
      "provenance name does not match plugin folder",
      "codex manifest name does not match plugin folder",
      "claude-code manifest name does not match plugin folder",
      "cursor manifest name does not match plugin folder",
      "SKILL.md is missing",
  };
  EXPECT_EQ(r.errors, expected);
  EXPECT_EQ(r.plugin_name, "brook");
}

// Changing one sentence of the packaged soul trips three checks: its file digest, the soul's own
// seal proof, whose full verdict is embedded in the finding, and the recorded source digest.
TEST_F(PluginVerify, PackagedSoulTamper) {
  const fs::path dir = build();
  const fs::path soul = dir / "assets/kvr/souls" / soul_id_ / "soul.md";
  std::string text = read_bytes(soul);
  const std::string from = "Never invent facts";
  text.replace(text.find(from), from.size(), "Always invent facts");
  write_bytes(soul, text);
  const auto r = plugin::verify_plugin(dir, ALL4);
  const std::string rel = "assets/kvr/souls/" + soul_id_ + "/soul.md";
  const Findings expected = {
      "provenance hash mismatch: " + rel,
      "packaged soul proof failed: FAILED — TAMPER: bedrock_hash mismatch; TAMPER: bedrock section "
      "§6 hash mismatch",
      "packaged soul bytes do not match source_soul_sha256",
  };
  EXPECT_EQ(r.errors, expected);
}

// Each case rewrites the skill and re-records hashes, so only the frontmatter and link checks can
// fail. The rows show the name value is trimmed and may follow the colon directly or sit on the
// next line, but the line must start at column zero and the value must equal the folder name
// exactly, case included; an empty file counts as missing, and a name alone lacks the soul link.
TEST_F(PluginVerify, SkillChecks) {
  struct Case {
    const char* what;
    std::string skill;
    Findings expected;
  };
  const fs::path dir = build();
  const std::string original = read_bytes(dir / "skills/river/SKILL.md");
  // Swaps the built skill's "name: river" line, 12 bytes with its line feed, for the given text
  // and keeps every other byte.
  auto with_name_line = [&](const std::string& line) {
    std::string s = original;
    s.replace(s.find("name: river\n"), 12, line);
    return s;
  };
  const Case cases[] = {
      {"capital name",
       with_name_line("name: River\n"),
       {"skill frontmatter name does not match plugin folder"}},
      {"no blank after colon", with_name_line("name:river\n"), {}},
      {"name on the next line", with_name_line("name:\n  river  \n"), {}},
      {"name line only in the body", with_name_line("title: river\n") + "name: river\n", {}},
      {"indented name line",
       with_name_line(" name: river\n"),
       {"skill frontmatter name does not match plugin folder"}},
      {"name with suffix",
       with_name_line("name: river2\n"),
       {"skill frontmatter name does not match plugin folder"}},
      {"empty skill", "", {"SKILL.md is missing"}},
      {"no link", "name: river\n", {"skill does not reference the packaged sealed soul"}},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "skills/river/SKILL.md", c.skill);
    rerecord_files(dir);
    EXPECT_EQ(plugin::verify_plugin(dir, ALL4).errors, c.expected) << c.what;
  }
}

// Rows show strict semver: three numeric parts without leading zeros, no prefix and no trailing
// line feed, prerelease and build parts allowed, but a numeric prerelease part may not have a
// leading zero.
TEST_F(PluginVerify, StrictSemanticVersions) {
  const fs::path dir = build();
  const Findings bad_version = {
      "provenance plugin version is not strict semver",
      "codex manifest version does not match provenance",
      "claude-code manifest version does not match provenance",
      "cursor manifest version does not match provenance",
  };
  // The three manifest mismatches without the semver finding, for versions that are valid but
  // differ from the manifests' 0.1.0.
  const Findings good_but_different = {bad_version.begin() + 1, bad_version.end()};
  const std::pair<std::string, Findings> cases[] = {
      {"0.1.0", {}},
      {"0.1", bad_version},
      {"01.1.0", bad_version},
      {"v0.1.0", bad_version},
      {"0.1.0\n", bad_version},
      {"1.0.0-alpha.1+build.5", good_but_different},
      {"1.0.0-01", bad_version},
      {"1\xD9\xA3.0.0", good_but_different},  // a decimal digit outside ASCII
  };
  for (const auto& c : cases) {
    // No re-recording is needed: the record is outside its own files map, so editing it changes no
    // tracked digest.
    edit_provenance(dir, [&](Value& p) { p["plugin_version"] = c.first; });
    EXPECT_EQ(plugin::verify_plugin(dir, ALL4).errors, c.second) << c.first;
  }
}

// A claude-code manifest that is a JSON array fails every field check at once; the cursor manifest
// keeps a matching name and version, but a description of only white space, Unicode white space
// included, counts as absent, and "skills" is not accepted as the required "./skills/" form.
TEST_F(PluginVerify, ManifestChecks) {
  const fs::path dir = build();
  write_bytes(dir / ".claude-plugin/plugin.json", "[1]\n");
  write_bytes(
      dir / ".cursor-plugin/plugin.json",
      R"({"name": "river", "version": "0.1.0", "description": " \u3000 ", "skills": "skills"})");
  rerecord_files(dir);
  const Findings expected = {
      "claude-code manifest name does not match plugin folder",
      "claude-code manifest version is not strict semver",
      "claude-code manifest version does not match provenance",
      "claude-code manifest description is required",
      "claude-code manifest skills path must be ./skills/",
      "cursor manifest description is required",
      "cursor manifest skills path must be ./skills/",
  };
  EXPECT_EQ(plugin::verify_plugin(dir, ALL4).errors, expected);

  // The unreadable codex manifest is reported first, ahead of the claude-code and cursor findings.
  write_bytes(dir / ".codex-plugin/plugin.json", "{");
  EXPECT_EQ(plugin::verify_plugin(dir, ALL4).errors.front(),
            "codex manifest is missing or unreadable");
}

// A codex-only export verifies when codex alone is required, but each required host the record
// lacks is reported by name.
TEST_F(PluginVerify, RequiredTargetsTheRecordLacks) {
  const fs::path dir = build("codex");
  const Findings expected = {
      "required adapter is missing: claude-code",
      "required adapter is missing: vscode",
      "required adapter is missing: cursor",
  };
  EXPECT_EQ(plugin::verify_plugin(dir, ALL4).errors, expected);
  EXPECT_TRUE(plugin::verify_plugin(dir, {"codex"}).ok);
}

// A vscode-only export carries the claude-code manifest file: a codex manifest added by hand is
// both undeclared and untracked, and removing the claude-code manifest, even with hashes
// re-recorded, leaves the vscode adapter without the file it reads.
TEST_F(PluginVerify, VsCodeOnlyPluginUsesTheClaudeManifest) {
  const fs::path dir = build("vscode");
  EXPECT_TRUE(plugin::verify_plugin(dir, {"vscode"}).ok);
  write_bytes(dir / ".codex-plugin/plugin.json", "{}");
  EXPECT_EQ(plugin::verify_plugin(dir, {"vscode"}).errors,
            (Findings{"undeclared adapter manifest: .codex-plugin/plugin.json",
                      "untracked plugin file: .codex-plugin/plugin.json"}));
  fs::remove(dir / ".codex-plugin/plugin.json");
  fs::remove(dir / ".claude-plugin/plugin.json");
  rerecord_files(dir);
  EXPECT_EQ(plugin::verify_plugin(dir, {"vscode"}).errors,
            Findings{"claude-code manifest is missing or unreadable"});
}

// The descriptor form judges the folder it was given, whatever its path leads to by now:
// moved away and replaced by a link to a tampered copy, the original still verifies (its
// name taken from the path shown), and the copy's own tamper is found only through it.
TEST_F(PluginVerify, TheDescriptorFormJudgesTheFolderItHolds) {
  const fs::path dir = build();
  // The descriptor is opened before any move and keeps naming that folder after it is renamed.
  auto opened = kvr_core::os::open_dir_at(nullptr, dir);
  ASSERT_TRUE(opened);
  const fs::path moved = tmp_ / "moved";
  const fs::path copy = tmp_ / "copy";
  fs::copy(dir, copy, fs::copy_options::recursive);
  write_bytes(copy / "skills/river/SKILL.md", "name: river\n");
  // The plugin is renamed to moved and its old path becomes a link to the tampered copy.
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  fs::create_directory_symlink(copy, dir);

  // dir supplies only the name; contents are read through the descriptor, so the bundle hash
  // equals the moved folder's record.
  const auto held = plugin::verify_plugin_at(*opened, dir, ALL4);
  EXPECT_TRUE(held.ok) << held.message;
  EXPECT_EQ(held.plugin_name, "river");
  EXPECT_EQ(held.bundle_hash, provenance_of(moved)["bundle_hash"].get<std::string>());
  // Twice through one descriptor: each walk lists the folder afresh.
  EXPECT_EQ(plugin::verify_plugin_at(*opened, dir, ALL4).errors, held.errors);

  // By path, the verifier refuses a link at the root instead of following it.
  const auto by_path = plugin::verify_plugin(dir, ALL4);
  EXPECT_EQ(by_path.message,
            "FAILED — plugin tree is unsafe or unreadable — plugin root must be a "
            "real directory: " +
                dir.string());
  auto copy_dir = kvr_core::os::open_dir_at(nullptr, copy);
  ASSERT_TRUE(copy_dir);
  // copy/river does not exist; it only supplies the name river, while the descriptor for copy
  // supplies the contents, whose rewritten skill breaks its digest and loses the soul link.
  const auto tampered = plugin::verify_plugin_at(*copy_dir, copy / "river", ALL4);
  EXPECT_EQ(tampered.errors, (Findings{"provenance hash mismatch: skills/river/SKILL.md",
                                       "skill does not reference the packaged sealed soul"}));
}

// A folder inside the plugin swapped back and forth with a link to a copy elsewhere while
// the plugin is verified: the verifier never reads through the link (it opens nothing
// in the copy), whichever moment each of its reads meets.
TEST_F(PluginVerify, AFolderInsideSwappedForALinkIsNeverReadThrough) {
  const fs::path dir = build();
  const fs::path copy = tmp_ / "copy";
  // The copy lies outside the plugin, so any open or read inside it shows up on the watches below.
  fs::copy(dir / "assets", copy, fs::copy_options::recursive);
  const fs::path link = tmp_ / "assets-link";
  fs::create_directory_symlink(copy, link);
  // Non-blocking, so the drain loop ends when the queue is empty instead of waiting.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Watches the copy's folder chain down to the soul folder, for opens and reads only.
  for (const fs::path& folder :
       {copy, copy / "kvr", copy / "kvr/souls", copy / "kvr/souls" / soul_id_})
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_ACCESS), 0);

  std::atomic<bool> stop{false};
  // The neighbour keeps atomically exchanging the plugin's assets folder with the link, so at any
  // instant that path is either the real folder or the link.
  std::thread neighbour([&] {
    while (!stop) {
      (void)::renameat2(AT_FDCWD, (dir / "assets").c_str(), AT_FDCWD, link.c_str(),
                        RENAME_EXCHANGE);
    }
  });
  int verified = 0;
  // verified counts rounds that passed; it is printed, not asserted, as rounds that meet the link
  // may fail.
  for (int round = 0; round < 300; ++round) verified += plugin::verify_plugin(dir, ALL4).ok;
  stop = true;
  neighbour.join();
  // An odd number of exchanges leaves the link in place; one more exchange puts the real folder
  // back before the final check.
  if (fs::is_symlink(dir / "assets")) {
    ASSERT_EQ(
        ::renameat2(AT_FDCWD, (dir / "assets").c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
        0);
  }
  alignas(inotify_event) char buffer[64 * 1024];
  int read_through = 0;  // opens and reads of the copy
  // Drains queued events; each record is a header plus len bytes of name, so the inner loop steps
  // record by record and counts one per event.
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got; ++read_through)
      at += static_cast<ssize_t>(sizeof(inotify_event) +
                                 reinterpret_cast<const inotify_event*>(buffer + at)->len);
  }
  ::close(watch);
  // Zero events means nothing in the copy was opened or read through the link.
  EXPECT_EQ(read_through, 0);
  // The restored plugin must still verify, showing the swapping left its contents unchanged.
  EXPECT_TRUE(plugin::verify_plugin(dir, ALL4).ok);
  std::printf(
      "[ swapper  ] 300 verifications under an inner-folder swapper: %d verified, %d "
      "opens or reads of the copy\n",
      verified, read_through);
}

}  // namespace
