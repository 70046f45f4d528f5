// The export pipeline: check the arguments, verify the sealed package, stage every file
// of the plugin in a hidden folder, hash it, record its provenance, verify the staged
// plugin, and hand it to publication. Every outcome is a PluginBuildResult.
#include <fcntl.h>

#include <exception>
#include <memory>
#include <new>

#include "internal.hpp"
#include "kvr_core/fs_tx.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/parallel.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/plugin/publish.hpp"
#include "kvr_core/plugin/receipt.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"
#include "kvr_core/verify.hpp"

namespace kvr_core::plugin {

namespace {

// Cleans up the staging folder when a build ends, on every path.
class StageCleanup {
 public:
  // Holds a reference to the stage rather than a copy, so the stage object must outlive this
  // guard; in build_plugin it is declared after the stage, so it is destroyed first, while the
  // stage's descriptors are still open.
  explicit StageCleanup(const PluginStage& stage) : stage_(stage) {}
  // Best effort, and never an end of the process: memory running out here leaves the
  // stage, which the next export clears as abandoned.
  ~StageCleanup() {
    try {
      // Removes the staging tree and, if this stage created it, the plugins folder; this also runs
      // after a successful publication.
      cleanup_plugin_stage(stage_);
    } catch (...) {
    }
  }
  // Not copyable, so no second guard can clean the same stage twice.
  StageCleanup(const StageCleanup&) = delete;
  StageCleanup& operator=(const StageCleanup&) = delete;

 private:
  const PluginStage& stage_;
};

// Opens (creating it when missing) the file relative_path below the open folder staged,
// each folder on the way made and entered by descriptor.
Result<os::File> create_bundle_file(const os::File& staged, const fs::path& staged_path,
                                    std::string_view relative_path) {
  // Every component but the last names a folder. For "skills/foo/SKILL.md" the loop makes and
  // enters "skills" then "foo", and the file is opened inside "foo". A bare "a.json" skips the
  // loop and opens in the staged folder itself.
  const fs::path relative{std::string(relative_path)};
  // Points at either the caller's folder or `held`, which keeps the most recently entered folder
  // open for the next step.
  const os::File* dir = &staged;
  os::File held;
  // Path shown in error messages only; every real operation goes through descriptors.
  fs::path shown = staged_path;
  for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
    shown /= *it;
    // EEXIST is expected: soul.md, bedrock.lock.json and the ledger all share
    // "assets/kvr/souls/<id>/", so the second and third writes find those folders already made.
    if (auto made = os::mkdir_at(*dir, *it, 0777, shown);
        !made && made.error().os_code() != EEXIST) {
      return fail(std::move(made).error());
    }
    KVR_ASSIGN(os::File next, os::open_dir_at(dir, *it));
    held = std::move(next);
    dir = &held;
  }
  // O_TRUNC means a file written twice keeps only its last content.
  return os::open_at(*dir, relative.filename(), O_WRONLY | O_CREAT | O_TRUNC, 0666,
                     shown / relative.filename());
}

// Copies the open ledger to `target` through one bounded buffer. A failed read keeps
// the refusal text of a ledger that cannot be read at all.
Result<void> copy_ledger(const os::File& source, const os::File& staged,
                         const fs::path& staged_path, std::string_view relative_path) {
  constexpr std::size_t PIECE = 1u << 20;
  // The 1 MiB buffer comes from a throwing new, so running out of memory here reaches
  // build_plugin_create_only as bad_alloc.
  const std::unique_ptr<char[]> buffer(new char[PIECE]);
  KVR_ASSIGN(os::File file, create_bundle_file(staged, staged_path, relative_path));
  for (;;) {
    auto got = os::read_some(source, buffer.get(), PIECE);
    if (!got) return fail(KvrError::message("ledger unreadable — " + got.error().text()));
    // A read of zero bytes is end of file.
    if (*got == 0) break;
    // Write failures keep their own text, without the "ledger unreadable" prefix.
    KVR_TRY(os::write_all(file, std::string_view(buffer.get(), *got)));
  }
  // Closing is part of the result, so an error reported only at close still fails the copy.
  return file.close();
}

}  // namespace

PluginBuildResult refuse(std::string message) {
  PluginBuildResult r;
  r.message = std::move(message);
  r.ok = false;
  // Every failure in this file takes this form: not ok, refused, with the message as the only
  // detail.
  r.refused = true;
  return r;
}

Result<PluginStage> open_plugin_stage(const fs::path& export_root) {
  PluginStage stage;
  stage.root_path = export_root;
  stage.plugins_path = export_root / "plugins";
  // Creates the export root and any missing parents first, so a fresh root works.
  KVR_TRY(os::mkdir_all(export_root, 0777));
  KVR_ASSIGN(stage.root, os::open(export_root, O_RDONLY | O_DIRECTORY));
  // plugins_created records that this stage made the folder, so only then will cleanup try to
  // remove it; a folder that already existed is never removed.
  if (auto made = os::mkdir_at(stage.root, "plugins", 0777, stage.plugins_path); made) {
    stage.plugins_created = true;
  } else if (made.error().os_code() != EEXIST) {
    return fail(std::move(made).error());
  }
  // From here, `plugins` also carries any later error (fstat or staging), so the single failure
  // path below returns whichever step failed.
  auto plugins = os::open_dir_at(&stage.root, "plugins");
  if (plugins) {
    stage.plugins = std::move(plugins).value();
    if (auto st = os::fstat(stage.plugins); st) {
      // The folder's status is recorded so later removals by name can be given the identity it had
      // when made.
      stage.plugins_made = *st;
      auto staging =
          fs_tx::create_locked_dir_at(stage.plugins, stage.plugins_path, PLUGIN_STAGE_LABEL);
      if (staging) {
        stage.staging = std::move(staging).value();
        // Kept for display; writes go through stage.staging.dir.
        stage.staging_path = stage.plugins_path / stage.staging.name;
        return stage;
      }
      plugins = fail(std::move(staging).error());
    } else {
      plugins = fail(std::move(st).error());
    }
  }
  if (stage.plugins_created) {
    // Not opened or its status unread: the folder just made is removed by name, which
    // rmdir takes only empty.
    if (stage.plugins_made.st_ino == 0) {
      if (auto st = os::lstat_at(stage.root, "plugins")) stage.plugins_made = *st;
    }
    (void)os::rmdir_at(stage.root, "plugins", stage.plugins_made, stage.plugins_path);
  }
  return fail(std::move(plugins).error());
}

void cleanup_plugin_stage(const PluginStage& stage) {
  (void)os::remove_all_at(stage.plugins, stage.staging.name, stage.staging.made, stage.staging_path,
                          &stage.staging.dir);
  if (stage.plugins_created) {
    (void)os::rmdir_at(stage.root, "plugins", stage.plugins_made, stage.plugins_path);
  }
}

Result<PluginsFolderLook> look_into_plugins(const fs::path& export_root) {
  PluginsFolderLook look;
  look.plugins_path = export_root / "plugins";
  // Fails when the export root or its plugins folder cannot be opened; the root descriptor is
  // closed on return, while look.plugins stays open for clearing.
  KVR_ASSIGN(const os::File root, os::open(export_root, O_RDONLY | O_DIRECTORY));
  KVR_ASSIGN(look.plugins, os::open_dir_at(&root, "plugins"));
  KVR_ASSIGN(const std::vector<os::DirEntry> entries, os::list_dir_at(look.plugins));
  for (const os::DirEntry& entry : entries) {
    // Entries that abandoned_dir_at accepts under the stage label are kept with their lock; every
    // other name is only listed.
    if (auto stage = fs_tx::abandoned_dir_at(look.plugins, entry.name, PLUGIN_STAGE_LABEL)) {
      look.abandoned.push_back(std::move(*stage));
    } else {
      look.others.push_back(entry.name);
    }
  }
  return look;
}

void clear_abandoned_plugin_stages(const PluginsFolderLook& look) {
  // Each removed while the look still holds its lock, and only while its name still
  // leads to it.
  for (const fs_tx::LockedDir& stage : look.abandoned) {
    (void)os::remove_all_at(look.plugins, stage.name, stage.made, look.plugins_path / stage.name,
                            &stage.dir);
  }
}

// Creates or truncates the file, writes all of content, and reports close errors as well.
Result<void> write_bundle_file(const os::File& staged, const fs::path& staged_path,
                               std::string_view relative_path, std::string_view content) {
  KVR_ASSIGN(os::File file, create_bundle_file(staged, staged_path, relative_path));
  KVR_TRY(os::write_all(file, content));
  return file.close();
}

PluginBuildResult build_plugin(std::string_view soul_id, const fs::path& soul_root,
                               const fs::path& export_root,
                               std::optional<std::string_view> requested_name,
                               std::optional<std::string_view> author,
                               std::string_view target_request) {
  // Checks that touch no disk come first: the soul id, then the requested targets.
  if (!soul::is_valid_soul_id(soul_id)) {
    return refuse(refusal(soul::MALFORMED_SOUL_ID));
  }
  auto resolved = resolve_plugin_targets(target_request);
  if (!resolved) return refuse(refusal(resolved.error().text()));
  const std::vector<std::string>& targets = *resolved;

  // The sealed package must verify before any of its bytes are read; its values later feed the
  // provenance record.
  const verify::VerifyResult verification = verify::soul_verify(soul_id, soul_root);
  if (!verification.ok) {
    return refuse(refusal("cannot package " + std::string(soul_id) + " — soul verification " +
                          verification.verdict + ": " + verification.message));
  }

  const fs::path package_dir = init::soul_package_dir(soul_id, soul_root);
  auto soul_bytes = os::read_file(package_dir / "soul.md");
  if (!soul_bytes) return refuse(refusal("soul unreadable — " + soul_bytes.error().text()));
  auto lock_bytes = os::read_file(package_dir / "bedrock.lock.json");
  if (!lock_bytes) return refuse(refusal("lock unreadable — " + lock_bytes.error().text()));
  // The ledger, the bulk of a package, is copied in pieces rather than held whole.
  auto ledger_file = os::open_regular_for_read(package_dir / "ledger.jsonl");
  if (!ledger_file) return refuse(refusal("ledger unreadable — " + ledger_file.error().text()));

  const soul::SoulDocument doc =
      soul::parse_soul_markdown(text::to_valid_utf8_lossy(*soul_bytes), "soul.md");

  // An explicit name takes precedence over the name in the soul document; the resolved name is
  // checked against the targets.
  auto resolved_name = resolve_plugin_name(requested_name ? *requested_name : doc.name(), targets);
  if (!resolved_name) return refuse(refusal(resolved_name.error().text()));
  const std::string& plugin_name = *resolved_name;

  const fs::path plugin_dir = export_root / "plugins" / plugin_name;
  // Any path that stats successfully, of whatever kind, blocks the build; this is an early
  // refusal, before staging is prepared.
  if (os::stat(plugin_dir)) {
    return refuse(refusal("plugin already exists at " + text::display_path(plugin_dir)));
  }

  // Every value of the tree, computed before the disk is touched.
  const std::string mode = target_mode(targets);
  const auto [codex, claude, cursor] = detail::manifest_needs(targets);
  BundleIdentity identity;
  identity.plugin_name = plugin_name;
  identity.display_name = std::string(doc.name());
  // Author falls back from the argument, to the soul's operator, to a fixed default.
  identity.author_name = author            ? std::string(*author)
                         : doc.operator_() ? std::string(*doc.operator_())
                                           : std::string("Local KVR Operator");
  identity.soul_id = std::string(soul_id);
  const std::string role = doc.role() ? std::string(*doc.role()) : std::string("authored identity");
  std::vector<std::string> invocation_names{std::string(doc.name())};
  // A non-empty "diminutive" in the frontmatter becomes a second invocation name.
  if (auto it = doc.frontmatter().find("diminutive");
      it != doc.frontmatter().end() && !it->second.empty()) {
    invocation_names.emplace_back(it->second);
  }
  const std::string soul_path = packaged_soul_path(soul_id);
  const std::string package_copy_dir = "assets/kvr/souls/" + std::string(soul_id) + "/";
  const std::string skill_path = "skills/" + plugin_name + "/SKILL.md";
  const std::string skill =
      render_skill(plugin_name, doc.name(), invocation_names, role, soul_id, soul_path);

  struct BundleFile {
    std::string path;
    std::string content;
  };
  std::vector<BundleFile> bundle_files;
  // A manifest is written only for each target that needs one; the skill is always added. With
  // Claude as the only need, two files are written: the Claude manifest and SKILL.md.
  if (codex)
    bundle_files.push_back(
        {std::string(CODEX_MANIFEST_PATH), pretty_json(codex_manifest(identity))});
  if (claude)
    bundle_files.push_back(
        {std::string(CLAUDE_MANIFEST_PATH), pretty_json(claude_manifest(identity))});
  if (cursor)
    bundle_files.push_back(
        {std::string(CURSOR_MANIFEST_PATH), pretty_json(cursor_manifest(identity))});
  bundle_files.push_back({skill_path, skill});

  auto stage = open_plugin_stage(export_root);
  if (!stage) return refuse(refusal("cannot prepare plugin staging — " + stage.error().text()));
  // From here every return, success included, runs the stage cleanup.
  const StageCleanup cleanup(*stage);

  const fs::path staged_plugin_dir = stage->staging_path / plugin_name;
  os::File staged;
  // A failure to open the new folder is folded into `made`, so both failures give one refusal
  // message.
  auto made = os::mkdir_at(stage->staging.dir, plugin_name, 0777, staged_plugin_dir);
  if (made) {
    auto opened = os::open_dir_at(&stage->staging.dir, plugin_name);
    if (opened)
      staged = std::move(opened).value();
    else
      made = fail(std::move(opened).error());
  }
  if (!made) return refuse(refusal("cannot prepare plugin output — " + made.error().text()));
  for (const auto& file : bundle_files) {
    if (auto written = write_bundle_file(staged, staged_plugin_dir, file.path, file.content);
        !written) {
      return refuse(refusal(written.error().text()));
    }
  }
  // Pointers avoid copying the soul and lock bytes; with soul id X they land at
  // "assets/kvr/souls/X/soul.md" and "assets/kvr/souls/X/bedrock.lock.json".
  const std::pair<std::string_view, const std::string*> copies[] = {
      {"soul.md", &*soul_bytes}, {"bedrock.lock.json", &*lock_bytes}};
  for (const auto& [name, bytes] : copies) {
    if (auto written = write_bundle_file(staged, staged_plugin_dir,
                                         package_copy_dir + std::string(name), *bytes);
        !written) {
      return refuse(refusal(written.error().text()));
    }
  }
  if (auto copied =
          copy_ledger(*ledger_file, staged, staged_plugin_dir, package_copy_dir + "ledger.jsonl");
      !copied) {
    return refuse(refusal(copied.error().text()));
  }

  // Hashed and checked through the staged folder's own descriptor, as it was written: a
  // path swapped meanwhile (plugins, the staging folder) cannot put other bytes in
  // their place.
  auto files = collect_file_hashes_at(staged, staged_plugin_dir);
  if (!files) return refuse(refusal(files.error().text()));

  // Derived from the source package and its verification result, not from the staged copy.
  auto receipt_hash = verified_source_receipt_hash(package_dir, soul_id, verification);
  if (!receipt_hash) return refuse(refusal(receipt_hash.error().text()));

  ProvenanceInput provenance;
  provenance.target = mode;
  provenance.targets = targets;
  provenance.plugin_name = plugin_name;
  provenance.soul_id = std::string(soul_id);
  provenance.bedrock_hash = verification.bedrock_hash;
  provenance.source_soul_sha256 = hash::sha256_bytes_hex(*soul_bytes);
  provenance.source_receipt_hash = *receipt_hash;
  provenance.chain_count = verification.chain_count;
  provenance.genesis_sha = verification.genesis_sha;
  provenance.seal_sha = verification.seal_sha;
  provenance.seal_kind = verification.seal_kind;
  provenance.seal_version = verification.seal_version;
  // core, files and bundle hashes all come from one listing, taken before the provenance file is
  // written, so that file is not among the hashed files.
  provenance.core_hash = core_hash(*files);
  provenance.files = files_object(*files);
  provenance.bundle_hash = bundle_hash(*files);
  if (auto written = write_bundle_file(staged, staged_plugin_dir, PROVENANCE_PATH,
                                       pretty_json(provenance_record(provenance)));
      !written) {
    return refuse(refusal(written.error().text()));
  }

  // Verification runs on the staged folder's descriptor, so it checks exactly the bytes written,
  // provenance included.
  const PluginVerifyResult staged_check = verify_plugin_at(staged, staged_plugin_dir, targets);
  if (!staged_check.ok) {
    return refuse(refusal(mode + " plugin build failed — " + staged_check.message));
  }

  // Marketplace entries follow the same target needs as the manifests and are handed to
  // publication, not written into the staged plugin.
  std::vector<MarketplaceWrite> marketplace;
  if (codex)
    marketplace.push_back(
        {std::string(CODEX_MARKETPLACE_PATH), pretty_json(codex_marketplace(identity))});
  if (claude)
    marketplace.push_back(
        {std::string(CLAUDE_MARKETPLACE_PATH), pretty_json(claude_marketplace(identity))});
  if (cursor)
    marketplace.push_back(
        {std::string(CURSOR_MARKETPLACE_PATH), pretty_json(cursor_marketplace(identity))});

  PublishedPlugin published_record;
  published_record.export_root = export_root;
  published_record.plugins_created = stage->plugins_created;
  published_record.plugins_made = stage->plugins_made;
  const PublishFolders folders{stage->root,         stage->root_path,   stage->plugins,
                               stage->plugins_path, stage->staging.dir, stage->staging_path};
  // Publication receives every open folder of the stage plus the installer to use, and fills
  // published_record through the pointer.
  auto published = publish_plugin_at(fs_tx::install_new_file_at, folders, plugin_name, marketplace,
                                     targets, &published_record);
  if (!published) {
    return refuse(refusal(mode + " plugin publication failed — " + published.error().text()));
  }

  PluginBuildResult r;
  r.message = std::string(doc.name()) + " " + mode + " plugin built and verified at " +
              text::display_path(plugin_dir);
  r.soul_id = std::string(soul_id);
  r.plugin_name = plugin_name;
  // Reports the final location under plugins, not the staged one.
  r.plugin_dir = plugin_dir;
  r.target = mode;
  r.targets = targets;
  // Taken from publication's result rather than from the provenance computed above.
  r.bundle_hash = published->bundle_hash;
  r.published = std::move(published_record);
  r.ok = true;
  r.refused = false;
  return r;
}

PluginBuildResult build_plugin_create_only(std::string_view soul_id, const fs::path& soul_root,
                                           const fs::path& export_root,
                                           std::optional<std::string_view> plugin_name,
                                           std::optional<std::string_view> author,
                                           std::string_view target_request) {
  // Nothing leaves the core as an exception; an unexpected one (say, memory exhaustion)
  // becomes a refusal. Publication's lock records it as poisoned on the way out.
  try {
    // Every path of build_plugin returns a PluginBuildResult; this wrapper only turns exceptions
    // into refusals as well.
    return build_plugin(soul_id, soul_root, export_root, plugin_name, author, target_request);
  } catch (const std::bad_alloc&) {
    return refuse(refusal(parallel::OUT_OF_MEMORY));
  } catch (const std::exception& e) {
    // The exception's own text is appended after the prefix returned by refusal.
    return refuse(std::string(refusal("plugin build failed unexpectedly — ")) + e.what());
  } catch (...) {
    return refuse(refusal("plugin build failed unexpectedly"));
  }
}

}  // namespace kvr_core::plugin
