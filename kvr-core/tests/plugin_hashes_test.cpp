/*
 * Tests for walking a plugin folder into per-file SHA-256 digests, and for the hashes built from
 * them. The walk maps each regular file, by its path relative to the root, sorted by path. It
 * refuses linked roots, symbolic links and special files before reading any bytes, and its errors
 * name the path involved. is_adapter_path decides which files the core hash leaves out. The
 * receipt tests check that a source receipt is accepted only when it is an object, matches the
 * verified seal and carries a valid hash over its covered fields. The descriptor-based walk keeps
 * reading the folder it already holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "kvr_core/hash.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/plugin/receipt.hpp"
#include "plugin_support.hpp"

namespace {

namespace fs = std::filesystem;

namespace plugin = kvr_core::plugin;
namespace hash = kvr_core::hash;
using kvr_core::json::Value;
using plugin_test::TempDir;
using plugin_test::write_bytes;

TEST(PluginHashes, MapsEveryRegularFileSortedByPath) {
  TempDir t;
  write_bytes(t / "skills/river/SKILL.md", "skill");
  write_bytes(t / ".claude-plugin/plugin.json", "claude");
  write_bytes(t / "assets/kvr/souls/x/soul.md", "soul");
  fs::create_directories(t / "empty/inner");
  // Empty folders add no entry. Paths starting with '.' sort before letters, so the adapter
  // manifest comes first.
  auto map = plugin::collect_file_hashes(t.path());
  ASSERT_TRUE(map) << map.error().text();
  std::vector<std::pair<std::string, std::string>> got(map->begin(), map->end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {".claude-plugin/plugin.json", hash::sha256_hex("claude")},
      {"assets/kvr/souls/x/soul.md", hash::sha256_hex("soul")},
      {"skills/river/SKILL.md", hash::sha256_hex("skill")},
  };
  EXPECT_EQ(got, expected);
}

TEST(PluginHashes, RefusesRootsThatAreNotRealFolders) {
  TempDir t;
  auto missing = plugin::collect_file_hashes(t / "nope");
  ASSERT_FALSE(missing);
  // A missing root passes the operating system's error through unchanged.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "link");
  // The root must itself be a real folder. A symbolic link to one is refused, not followed.
  auto linked = plugin::collect_file_hashes(t / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "plugin root must be a real directory: " + (t / "link").string());
}

TEST(PluginHashes, RefusesLinksAndSpecialFilesBeforeReading) {
  struct Case {
    const char* name;
    // Each case creates the odd entry at `at`. `root` lets a link point back at a regular file
    // inside the same tree.
    void (*make)(const fs::path& at, const fs::path& root);
  };
  const Case cases[] = {
      {"link to a file inside",
       [](const fs::path& at, const fs::path& root) { fs::create_symlink(root / "a.txt", at); }},
      {"dangling link",
       [](const fs::path& at, const fs::path&) { fs::create_symlink("/nowhere", at); }},
      {"link to a folder",
       [](const fs::path& at, const fs::path&) { fs::create_directory_symlink("/tmp", at); }},
      {"named pipe",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_bytes(t / "a.txt", "a");
    // The odd entry sits two folders down, so the check must hold throughout the walk, not just at
    // the top.
    fs::create_directories(t / "deep/er");
    const fs::path odd = t / "deep/er/odd";
    c.make(odd, t.path());
    // Counters are reset just before the walk, so the read count below covers only this walk.
    kvr_core::os::fault::reset();
    auto map = plugin::collect_file_hashes(t.path());
    ASSERT_FALSE(map) << c.name;
    EXPECT_EQ(map.error().text(), "unsupported filesystem entry: " + odd.string()) << c.name;
    // No read at all, not even of a.txt, so the odd entry is found before any file content is
    // read.
    EXPECT_EQ(kvr_core::os::fault::calls_made(kvr_core::os::Call::Read), 0u) << c.name;
  }
}

TEST(PluginHashes, WalkFailureNamesThePath) {
  plugin_test::FaultReset reset;
  TempDir t;
  write_bytes(t / "sub/a.txt", "a");
  // The first directory read lists the root and the second lists "sub", so the error must name
  // "sub".
  kvr_core::os::fault::fail_nth(kvr_core::os::Call::ReadDir, 2, EACCES);
  auto map = plugin::collect_file_hashes(t.path());
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().text(), "IO error for operation on " + (t / "sub").string() +
                                    ": Permission denied (os error 13)");
}

TEST(PluginHashes, CoreFilesLeaveOutTopLevelAdapterFolders) {
  // An adapter path's first component starts with '.', ends with "-plugin", has at least one
  // character between the two, and has something beneath it. So "..-plugin/a" counts, but
  // ".-plugin/a" and a bare ".codex-plugin" file do not.
  const std::pair<const char*, bool> cases[] = {
      {".codex-plugin/plugin.json", true},
      {".claude-plugin/plugin.json", true},
      {".cursor-plugin/plugin.json", true},
      {".x-plugin/a", true},
      {"..-plugin/a", true},
      {".-plugin/a", false},
      {".codex-plugin", false},
      {"skills/.codex-plugin/plugin.json", false},
      {"a/.claude-plugin/x", false},
      {".claude-plugins/x", false},
      {"skills/river/SKILL.md", false},
      {"assets/kvr/souls/s/soul.md", false},
  };
  for (const auto& [path, adapter] : cases)
    EXPECT_EQ(plugin::is_adapter_path(path), adapter) << path;

  const plugin::FileHashMap files = {{".codex-plugin/plugin.json", "aa"},
                                     {"skills/r/SKILL.md", "bb"}};
  Value all = Value::object();
  all[".codex-plugin/plugin.json"] = "aa";
  all["skills/r/SKILL.md"] = "bb";
  Value core = Value::object();
  core["skills/r/SKILL.md"] = "bb";
  // The bundle hash covers every file, while the core hash drops adapter paths.
  EXPECT_EQ(plugin::bundle_hash(files), hash::hash_payload(all));
  EXPECT_EQ(plugin::core_hash(files), hash::hash_payload(core));
  // An empty map hashes as the digest of the text "{}".
  EXPECT_EQ(plugin::core_hash({}), hash::sha256_hex("{}"));
}

// ---- Source receipt ------------------------------------------------------------------

constexpr const char* SOUL = "soul_0123456789ab";
// Fixed 64-character hex values that the receipt and the verification result must agree on.
constexpr const char* BEDROCK = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* GENESIS = "2222222222222222222222222222222222222222222222222222222222222222";

// A passing verification result carrying those two hashes, used as the seal the receipt is checked
// against.
kvr_core::verify::VerifyResult verified() {
  kvr_core::verify::VerifyResult v;
  v.verdict = "VERIFIED";
  v.ok = true;
  v.bedrock_hash = BEDROCK;
  v.genesis_sha = GENESIS;
  return v;
}

// Only command, soul_id, bedrock_hash and genesis_sha go into receipt_hash. schema, package_dir
// and chain_ok can change without affecting it.
Value good_receipt() {
  Value r = Value::object();
  r["command"] = "init-soul";
  r["soul_id"] = SOUL;
  r["bedrock_hash"] = BEDROCK;
  r["schema"] = "quorvane.soul.v0";
  r["package_dir"] = "souls/x";
  r["genesis_sha"] = GENESIS;
  r["chain_ok"] = true;
  Value covered = Value::object();
  for (const char* k : {"command", "soul_id", "bedrock_hash", "genesis_sha"}) covered[k] = r[k];
  r["receipt_hash"] = hash::hash_payload(covered);
  return r;
}

TEST(PluginReceipt, AcceptsTheReceiptOfTheVerifiedSeal) {
  TempDir t;
  // Without a receipt.json the call succeeds with no value, so a receipt is optional.
  auto none = plugin::verified_source_receipt_hash(t.path(), SOUL, verified());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const Value receipt = good_receipt();
  write_bytes(t / "receipt.json", plugin::pretty_json(receipt));
  auto got = plugin::verified_source_receipt_hash(t.path(), SOUL, verified());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(**got, receipt["receipt_hash"].get<std::string>());
}

TEST(PluginReceipt, RefusesReceiptsThatDoNotBelong) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  auto edited = [](auto change) {
    Value r = good_receipt();
    change(r);
    return r.dump();
  };
  // The order of checks shows in the cases. Shape and parsing come first, then agreement with the
  // seal, then the hash. A changed command still matches the seal and only fails on the hash. A
  // non-string hash counts as missing.
  const Case cases[] = {
      {"array", "[]", "source receipt must contain an object"},
      {"not json", "{",
       "source receipt is malformed — EOF while parsing an object at line 1 column 1"},
      {"invalid utf-8", "{\"a\":\"\xff\"}",
       "source receipt is unreadable — stream did not contain valid UTF-8"},
      {"other soul", edited([](Value& r) { r["soul_id"] = "soul_ffffffffffff"; }),
       "source receipt does not match the verified soul seal"},
      {"genesis missing", edited([](Value& r) { r.erase("genesis_sha"); }),
       "source receipt does not match the verified soul seal"},
      {"bedrock as number", edited([](Value& r) { r["bedrock_hash"] = 5; }),
       "source receipt does not match the verified soul seal"},
      {"command altered", edited([](Value& r) { r["command"] = "other"; }),
       "source receipt hash is invalid"},
      {"hash as number", edited([](Value& r) { r["receipt_hash"] = 0; }),
       "source receipt hash is missing"},
      {"hash missing", edited([](Value& r) { r.erase("receipt_hash"); }),
       "source receipt hash is missing"},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_bytes(t / "receipt.json", c.bytes);
    auto got = plugin::verified_source_receipt_hash(t.path(), SOUL, verified());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }

  TempDir t;
  // A folder named receipt.json fails at reading and is reported as unreadable.
  fs::create_directories(t / "receipt.json");
  auto folder = plugin::verified_source_receipt_hash(t.path(), SOUL, verified());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "source receipt is unreadable — Is a directory (os error 21)");
}

// A receipt without genesis_sha is accepted only against a seal that also has none, with null
// hashed in its place.
TEST(PluginReceipt, MissingHashesMatchOnlyMissingHashes) {
  TempDir t;
  Value r = good_receipt();
  r.erase("genesis_sha");
  Value covered = Value::object();
  covered["command"] = r["command"];
  covered["soul_id"] = r["soul_id"];
  covered["bedrock_hash"] = r["bedrock_hash"];
  // The missing genesis is hashed as null, which is the form the check is expected to rebuild.
  covered["genesis_sha"] = nullptr;
  r["receipt_hash"] = hash::hash_payload(covered);
  write_bytes(t / "receipt.json", r.dump());
  auto v = verified();
  v.genesis_sha.reset();
  auto got = plugin::verified_source_receipt_hash(t.path(), SOUL, v);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(**got, r["receipt_hash"].get<std::string>());
}

// The descriptor form walks the folder it holds, from its own listing each time: moved
// and replaced by a link, the folder's files are still the ones mapped.
TEST(PluginHashes, TheDescriptorFormWalksTheFolderItHolds) {
  TempDir t;
  write_bytes(t / "real/skills/river/SKILL.md", "skill");
  write_bytes(t / "decoy/skills/river/SKILL.md", "other");
  // The folder is opened before it is moved, so the handle keeps pointing at the original
  // contents.
  auto opened = kvr_core::os::open_dir_at(nullptr, t / "real");
  ASSERT_TRUE(opened);
  fs::rename(t / "real", t / "moved");
  fs::create_directory_symlink(t / "decoy", t / "real");
  const plugin::FileHashMap expected = {{"skills/river/SKILL.md", hash::sha256_hex("skill")}};
  // Walking twice shows each walk lists the held folder afresh, and never follows the link now
  // standing at the old path.
  for (int walk = 0; walk < 2; ++walk) {
    auto map = plugin::collect_file_hashes_at(*opened, t / "real");
    ASSERT_TRUE(map) << map.error().text();
    EXPECT_EQ(*map, expected) << "walk " << walk;
  }
  // Findings name the path shown.
  fs::create_symlink("SKILL.md", t / "moved/skills/river/again.md");
  auto linked = plugin::collect_file_hashes_at(*opened, t / "shown");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "unsupported filesystem entry: " + (t / "shown/skills/river/again.md").string());
}

}  // namespace
