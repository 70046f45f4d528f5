// Plugin verification on plugin folders whose files are replaced by fuzzed bytes.
//
// A real universal plugin is exported once at start-up from a sealed sample soul; each
// input copies it and overwrites some of its files. Input: two control bytes, then the
// provenance, the Codex, Claude Code and Cursor manifests, SKILL.md, the packaged soul.md
// and an extra file, separated by "\x1e\x1e". Control byte 0: bit k replaces file k with
// part k (k = 0..5); bit 6 then rewrites the provenance's file map and totals from the
// tree as it now is (so that the checks behind the hashes are reached); bit 7 adds the
// extra file. Control byte 1: the low three bits make the tree hostile (a link, a FIFO,
// a folder in place of the provenance, a missing provenance or manifest, a renamed
// folder); the next two bits choose the required targets.
//
// Invariants:
//   * the verdict is VERIFIED or FAILED; ok exactly when VERIFIED and when no findings;
//   * an early stop is "FAILED — " and its single finding, with one of the three stop
//     texts, and carries no name, soul id, bundle hash or targets;
//   * a full run names the folder and summarises every finding;
//   * verification writes nothing;
//   * the untouched plugin verifies; a link or FIFO anywhere stops it early.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/plugin.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace plugin = kvr_core::plugin;

struct Base {
  fs::path plugin_dir;
  std::string soul_id;
};

const Base& base() {
  static const Base b = [] {
    const fs::path root = kvr_fuzz::fresh_dir("base");
    // The River sample soul of the tests.
    auto sealed = kvr_core::init::seal_soul_create_only(KVR_RIVER_SOUL_MD, root / "souls");
    KVR_FUZZ_CHECK(sealed.ok, sealed.message);
    auto built = plugin::build_plugin_create_only(*sealed.soul_id, root / "souls", root / "export",
                                                  std::nullopt, std::nullopt, "universal");
    KVR_FUZZ_CHECK(built.ok, built.message);
    return Base{*built.plugin_dir, *sealed.soul_id};
  }();
  return b;
}

// Rewrites the provenance's file map and totals from the tree (when it is an object).
void refresh_totals(const fs::path& dir) {
  const fs::path provenance = dir / plugin::PROVENANCE_PATH;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(provenance, ec))) return;
  std::ifstream in(provenance, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse(text);
  if (!value || !value->is_object()) return;
  auto files = plugin::collect_file_hashes(dir);
  if (!files) return;
  files->erase(std::string(plugin::PROVENANCE_PATH));
  (*value)["files"] = plugin::files_object(*files);
  (*value)["bundle_hash"] = plugin::bundle_hash(*files);
  (*value)["core_hash"] = plugin::core_hash(*files);
  kvr_fuzz::write_bytes(provenance, plugin::pretty_json(*value));
}

void check_shape(const plugin::PluginVerifyResult& r, const std::string& folder_name) {
  KVR_FUZZ_CHECK(r.verdict == "VERIFIED" || r.verdict == "FAILED", r.verdict);
  KVR_FUZZ_CHECK(r.ok == (r.verdict == "VERIFIED") && r.ok == r.errors.empty(), r.message);
  const std::string dash = " \xE2\x80\x94 ";
  if (!r.plugin_name) {  // early stop
    KVR_FUZZ_CHECK(r.errors.size() == 1 && r.message == "FAILED" + dash + r.errors[0], r.message);
    const std::string& f = r.errors[0];
    KVR_FUZZ_CHECK(kvr_fuzz::starts_with(f, "plugin tree is unsafe or unreadable" + dash) ||
                       kvr_fuzz::starts_with(f, "KVR provenance is missing or unreadable" + dash) ||
                       kvr_fuzz::starts_with(f, "plugin tree changed or became unsafe" + dash),
                   f);
    KVR_FUZZ_CHECK(r.targets.empty() && !r.soul_id && !r.bundle_hash, r.message);
    return;
  }
  KVR_FUZZ_CHECK(*r.plugin_name == folder_name, *r.plugin_name);
  if (r.ok) {
    KVR_FUZZ_CHECK(r.message == "VERIFIED" + dash + folder_name +
                                    " plugin structure, hashes, and KVR soul proof are intact",
                   r.message);
  } else {
    KVR_FUZZ_CHECK(r.message == "FAILED" + dash + kvr_fuzz::join(r.errors, "; "), r.message);
  }
  if (r.soul_id) KVR_FUZZ_CHECK(!r.soul_id->empty(), "an empty soul id is absent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2) return 0;
  const Base& b = base();
  const unsigned char replace = data[0];
  const unsigned char shape = data[1];
  auto parts = kvr_fuzz::split_parts(kvr_fuzz::as_text(data + 2, size - 2), "\x1e\x1e", 7);

  const fs::path root = kvr_fuzz::fresh_dir("plugin");
  const std::string folder_name = (shape & 7) == 6 ? "stream" : "river";
  const fs::path dir = root / "plugins" / folder_name;
  fs::create_directories(dir.parent_path());
  kvr_fuzz::copy_tree(b.plugin_dir, dir);

  const std::string soul_rel = "assets/kvr/souls/" + b.soul_id + "/soul.md";
  const std::string targets[] = {std::string(plugin::PROVENANCE_PATH),
                                 std::string(plugin::CODEX_MANIFEST_PATH),
                                 std::string(plugin::CLAUDE_MANIFEST_PATH),
                                 std::string(plugin::CURSOR_MANIFEST_PATH),
                                 "skills/river/SKILL.md",
                                 soul_rel};
  for (int k = 0; k < 6; ++k)
    if (replace & (1u << k))
      kvr_fuzz::write_bytes(dir / targets[k], parts[static_cast<std::size_t>(k)]);
  if (replace & 0x80) kvr_fuzz::write_bytes(dir / "notes.txt", parts[6]);
  if (replace & 0x40) refresh_totals(dir);

  bool hostile_entry = false;
  switch (shape & 7) {
    case 1:
      fs::create_symlink("SKILL.md", dir / "skills/river/link.md");
      hostile_entry = true;
      break;
    case 2:
      if (::mkfifo((dir / "assets/kvr/pipe").c_str(), 0600) != 0) std::abort();
      hostile_entry = true;
      break;
    case 3:
      fs::remove(dir / plugin::PROVENANCE_PATH);
      fs::create_directory(dir / plugin::PROVENANCE_PATH);
      break;
    case 4: fs::remove(dir / plugin::PROVENANCE_PATH); break;
    case 5: fs::remove(dir / plugin::CURSOR_MANIFEST_PATH); break;
    default: break;
  }
  std::vector<std::string> required;
  switch ((shape >> 3) & 3) {
    case 0: required.assign(plugin::HOST_IDS.begin(), plugin::HOST_IDS.end()); break;
    case 1: required = {"codex"}; break;
    case 2: required = {"vscode", "not-a-host"}; break;
    default: break;
  }

  const auto before = kvr_fuzz::snapshot(root);
  const auto result = plugin::verify_plugin(dir, required);
  KVR_FUZZ_CHECK(kvr_fuzz::snapshot(root) == before, "verification changed the plugin folder");
  check_shape(result, folder_name);

  if (hostile_entry)
    KVR_FUZZ_CHECK(kvr_fuzz::starts_with(result.message,
                                         "FAILED \xE2\x80\x94 plugin tree is unsafe or unreadable"),
                   result.message);
  if ((shape & 7) == 3 || (shape & 7) == 4)
    KVR_FUZZ_CHECK(
        kvr_fuzz::starts_with(result.message,
                              "FAILED \xE2\x80\x94 KVR provenance is missing or unreadable"),
        result.message);
  if ((replace & 0xBF) == 0 && (shape & 7) == 0 && ((shape >> 3) & 3) != 2)
    KVR_FUZZ_CHECK(result.ok, result.message);
  return 0;
}
