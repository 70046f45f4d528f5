// Identity plugin export: turns one sealed soul package into a plugin folder that agent
// hosts can install (host manifests, a skill file, byte copies of the sealed package and
// a provenance record binding them by hashes), verifies such folders, and publishes a
// plugin with its marketplace files create-only.
//
// Every operation returns its outcome as a value. Functions that can fail return a
// Result whose KvrError (kind Message) carries a plain text without "REFUSED: "; the
// builder turns such texts into its refusals.
//
// Publication and the source-receipt check live in plugin/publish.hpp and
// plugin/receipt.hpp (they speak in the sealing and verification types).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/fs_tx.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/result.hpp"

namespace kvr_core::plugin {

namespace fs = std::filesystem;

// ---- Targets and names -----------------------------------------------------------------

// The four host ids in canonical order; every host list is kept in this order.
inline constexpr std::array<std::string_view, 4> HOST_IDS = {"codex", "claude-code", "vscode",
                                                             "cursor"};
bool is_host_id(std::string_view word);

// A comma-separated target request ("universal", "all", host ids, aliases) resolved to
// distinct host ids in canonical order.
Result<std::vector<std::string>> resolve_plugin_targets(std::string_view request);

// A display or requested name turned into a plugin folder name: 1 to 64 characters of
// a-z, 0-9 and single inner hyphens.
Result<std::string> normalize_plugin_name(std::string_view raw);

// Claude Code refuses to load a plugin under a name it keeps for itself: "claude",
// "claude-code", "claude-mods", "anthropic", "anthropics"; a name beginning "claude-",
// "anthropic-", "anthropics-" or "cc-plugin-"; and a name that puts "official" beside
// "claude" or "anthropic": the two as neighbouring hyphen-separated words in either
// order ("my-official-claude", "anthropic-official-x") or joined into one word
// ("officialclaude", "claudeofficial-x"). A normalised plugin name of that kind fails
// with a text naming the reason when claude-code is among the resolved targets; other
// names and target lists pass.
Result<void> check_reserved_plugin_name(std::string_view plugin_name,
                                        const std::vector<std::string>& targets);

// The plugin folder name a requested (or display) name resolves to for these targets:
// normalize_plugin_name, then check_reserved_plugin_name; the first refusal otherwise.
Result<std::string> resolve_plugin_name(std::string_view requested,
                                        const std::vector<std::string>& targets);

// "universal" for all four hosts, the host id for one entry, "multi" otherwise.
std::string target_mode(const std::vector<std::string>& targets);

// ---- Bundle files ----------------------------------------------------------------------

inline constexpr std::string_view PLUGIN_VERSION = "0.1.0";
// A strict semantic version ("1.2.3", "1.0.0-rc.1+build.5"; no leading zeros).
bool is_strict_semver(std::string_view version);
inline constexpr std::string_view PROVENANCE_SCHEMA = "quorvane.plugin_provenance.v1";
inline constexpr std::string_view PROVENANCE_PATH = "assets/kvr/provenance.json";
inline constexpr std::string_view CODEX_MANIFEST_PATH = ".codex-plugin/plugin.json";
inline constexpr std::string_view CLAUDE_MANIFEST_PATH = ".claude-plugin/plugin.json";
inline constexpr std::string_view CURSOR_MANIFEST_PATH = ".cursor-plugin/plugin.json";
inline constexpr std::string_view CODEX_MARKETPLACE_PATH = ".agents/plugins/marketplace.json";
inline constexpr std::string_view CLAUDE_MARKETPLACE_PATH = ".claude-plugin/marketplace.json";
inline constexpr std::string_view CURSOR_MARKETPLACE_PATH = ".cursor-plugin/marketplace.json";

// A text made safe for one front-matter line: "<", ">", CR and LF become spaces, runs
// of white space one space, both ends trimmed.
std::string safe_inline(std::string_view text);

// The complete SKILL.md text.
std::string render_skill(std::string_view plugin_name, std::string_view display_name,
                         const std::vector<std::string>& invocation_names, std::string_view role,
                         std::string_view soul_id, std::string_view packaged_soul_path);

// Pretty JSON (two-space indentation, insertion order) followed by one line feed; the
// form of every JSON file in the tree.
std::string pretty_json(const json::Value& value);

// The values the host manifests and marketplace files are made of.
struct BundleIdentity {
  std::string plugin_name;
  std::string display_name;
  std::string author_name;
  std::string soul_id;
};

std::string plugin_description(std::string_view display_name);
std::string short_description(std::string_view display_name);
std::string long_description(std::string_view display_name, std::string_view soul_id);
// The default prompt, cut to 128 characters.
std::string default_prompt(std::string_view display_name);
// "assets/kvr/souls/{soul_id}/soul.md", relative to the plugin folder.
std::string packaged_soul_path(std::string_view soul_id);

json::Value codex_manifest(const BundleIdentity& id);
json::Value claude_manifest(const BundleIdentity& id);
json::Value cursor_manifest(const BundleIdentity& id);
json::Value codex_marketplace(const BundleIdentity& id);
json::Value claude_marketplace(const BundleIdentity& id);
json::Value cursor_marketplace(const BundleIdentity& id);
// The provenance `adapters` object for a resolved target list.
json::Value adapters_record(const std::vector<std::string>& targets);

// What the provenance record is made of, besides the plugin's identity.
struct ProvenanceInput {
  std::string target;                // target mode
  std::vector<std::string> targets;  // resolved target list
  std::string plugin_name;
  std::string soul_id;
  std::optional<std::string> bedrock_hash;
  std::string source_soul_sha256;
  std::optional<std::string> source_receipt_hash;
  std::uint64_t chain_count = 0;
  std::optional<std::string> genesis_sha;
  std::optional<std::string> seal_sha;
  std::optional<std::string> seal_kind;
  std::optional<std::uint64_t> seal_version;
  std::string core_hash;
  json::Value files;  // file hash map as a JSON object
  std::string bundle_hash;
};
json::Value provenance_record(const ProvenanceInput& in);

// ---- File hashes -----------------------------------------------------------------------

// Relative "/"-separated path -> SHA-256 digest text, ascending byte order.
using FileHashMap = std::map<std::string, std::string>;

// Digests every regular file under root. Anything that is neither a regular file nor a
// folder (links included) fails the call before any file is read.
Result<FileHashMap> collect_file_hashes(const fs::path& root);
// The same for the folder open as root, wherever its path now leads; `shown` is its path
// for messages.
Result<FileHashMap> collect_file_hashes_at(const os::File& root, const fs::path& shown);
// Opens a plugin root for the walk: a real folder, never a link, or the walk's refusal.
Result<os::File> open_plugin_root(const fs::path& root);

// True for paths inside a top-level host adapter folder (`^\.[^/]+-plugin/`).
bool is_adapter_path(std::string_view relative_path);
// The map as a JSON object of strings, in map order.
json::Value files_object(const FileHashMap& files);
// Canonical hash over every entry / over the core entries only.
std::string bundle_hash(const FileHashMap& files);
std::string core_hash(const FileHashMap& files);

// ---- Verification ----------------------------------------------------------------------

struct PluginVerifyResult {
  std::string verdict;  // "VERIFIED" or "FAILED"
  std::string message;
  std::vector<std::string> errors;
  std::optional<std::string> soul_id;
  std::optional<std::string> plugin_name;
  std::optional<std::string> bundle_hash;
  std::vector<std::string> targets;
  bool ok = false;
};

// The result of an early stop: "FAILED — {finding}" with the finding alone.
PluginVerifyResult failed(std::string finding);

// Checks a plugin folder (plugins/<name>) against its provenance and the required
// targets. Only reads; never fails as an operation.
PluginVerifyResult verify_plugin(const fs::path& plugin_dir,
                                 const std::vector<std::string>& required_targets);
// verify_plugin of the folder open as plugin_dir: every read goes through it, so the
// verdict is about that folder whatever its path now leads to. `shown` is its path (the
// plugin name is its last component).
PluginVerifyResult verify_plugin_at(const os::File& plugin_dir, const fs::path& shown,
                                    const std::vector<std::string>& required_targets);

// ---- Build -----------------------------------------------------------------------------

// What a build published, so that a caller whose own final check refuses can take it
// back (unpublish_plugin): each named by the device and inode it had when made.
struct PublishedPlugin {
  fs::path export_root;
  std::string plugin_name;
  struct stat plugin_made {};
  bool plugins_created = false;
  struct stat plugins_made {};
  // The marketplace files, each holding open the folders on its way.
  std::vector<std::shared_ptr<fs_tx::NewFileAt>> marketplace;
  // The plugin folder as published, held open so that a caller's own check reads it.
  std::shared_ptr<os::File> folder;
};

struct PluginBuildResult {
  std::string message;
  std::optional<std::string> soul_id;
  std::optional<std::string> plugin_name;
  std::optional<fs::path> plugin_dir;
  std::optional<std::string> target;
  std::vector<std::string> targets;
  std::optional<std::string> bundle_hash;
  bool ok = false;
  bool refused = false;
  std::optional<PublishedPlugin> published;  // on success
};

// Takes back what a build published: the marketplace files and the plugin folder, and
// the plugins folder when the build made it and it is empty again; each only while its
// name still leads to what the build made. Returns "" when all was undone, else
// "; ROLLBACK INCOMPLETE — {problems}".
std::string unpublish_plugin(const PublishedPlugin& published);

// The refusal form of a build result.
PluginBuildResult refuse(std::string message);

// Exports the sealed package `soul_root/soul_id` as a plugin under `export_root`:
// "plugins/{name}" plus the marketplace files of the chosen hosts. Never replaces
// anything; every failure is a refusal and leaves the export root as it was.
PluginBuildResult build_plugin_create_only(std::string_view soul_id, const fs::path& soul_root,
                                           const fs::path& export_root,
                                           std::optional<std::string_view> plugin_name,
                                           std::optional<std::string_view> author,
                                           std::string_view target_request);
PluginBuildResult build_plugin(std::string_view soul_id, const fs::path& soul_root,
                               const fs::path& export_root,
                               std::optional<std::string_view> plugin_name,
                               std::optional<std::string_view> author,
                               std::string_view target_request);

// The label of a build's staging folder in the plugins folder.
inline constexpr std::string_view PLUGIN_STAGE_LABEL = "kvr-plugin-stage";

// Where a build works, held open: the export root, its plugins folder (made by this build
// or found there, never a link) and this build's locked staging folder in it.
struct PluginStage {
  fs::path root_path;
  os::File root;
  fs::path plugins_path;
  os::File plugins;
  struct stat plugins_made {};
  bool plugins_created = false;
  fs_tx::LockedDir staging;
  fs::path staging_path;
};

// Opens the export root, makes its plugins folder when missing and a locked staging
// folder in it. A failure leaves nothing this call made.
Result<PluginStage> open_plugin_stage(const fs::path& export_root);

// Removes the build's staging folder, and the plugins folder when this build made it and
// it is empty again; both only while their names still lead to what the build made.
// Needs no descriptor beyond those the stage holds (and one per level of the staged tree).
// Errors are ignored.
void cleanup_plugin_stage(const PluginStage& stage);

// What a look into an export root's plugins folder found, changing nothing: the staging
// folders that builds which ended mid-work left (nobody held their lock; each is kept
// open and locked here, so that it stays abandoned until cleared) and the name of every
// other entry.
struct PluginsFolderLook {
  fs::path plugins_path;
  os::File plugins;
  std::vector<fs_tx::LockedDir> abandoned;
  std::vector<std::string> others;
};

// Looks into export_root/plugins, following no link; fails when it cannot be opened (a
// link, a file, nothing there) or listed.
Result<PluginsFolderLook> look_into_plugins(const fs::path& export_root);

// Removes the abandoned staging folders that the look found. The plugins folder stays,
// even when that leaves it empty: a build goes on in it. Errors are ignored.
void clear_abandoned_plugin_stages(const PluginsFolderLook& look);

// Writes one file of the staged plugin (open at staged_path), creating the folders on the
// way; every step goes through the folder descriptors, never through a link.
Result<void> write_bundle_file(const os::File& staged, const fs::path& staged_path,
                               std::string_view relative_path, std::string_view content);

}  // namespace kvr_core::plugin
