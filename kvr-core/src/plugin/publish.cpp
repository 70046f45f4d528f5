// Create-only publication under one process-wide lock, with rollback of everything the
// publication itself did. Other processes are kept apart by the create-only steps
// themselves: the plugin folder's rename and each marketplace file's creation refuse a
// name that exists, so a preflight that is no longer current cannot replace anything.
#include "kvr_core/plugin/publish.hpp"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "kvr_core/os.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::plugin {

namespace fs = std::filesystem;

namespace {

std::string marketplace_taken(const fs::path& target) {
  return "marketplace already exists at " + text::display_path(target) +
         "; choose a new export folder";
}

// The plugin folder just published, opened through the plugins folder held, while it is
// still the folder `made`.
Result<os::File> open_published(const os::File& plugins, const std::string& name,
                                const struct stat& made) {
  KVR_ASSIGN(os::File folder, os::open_dir_at(&plugins, name));
  KVR_ASSIGN(const struct stat now, os::fstat(folder));
  if (!os::same_file(now, made)) {
    return fail(KvrError::message("the published plugin folder was replaced"));
  }
  return folder;
}

}  // namespace

PublishMutex& PLUGIN_PUBLISH_MUTEX() {
  static PublishMutex instance;
  return instance;
}

PublishGuard::PublishGuard()
    : lock_(PLUGIN_PUBLISH_MUTEX().mutex),
      exceptions_at_entry_(std::uncaught_exceptions()),
      poisoned_(PLUGIN_PUBLISH_MUTEX().poisoned) {}

PublishGuard::~PublishGuard() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) PLUGIN_PUBLISH_MUTEX().poisoned = true;
}

namespace {

// Rolls back the installations newest first; each failure becomes a problem.
std::vector<std::string> undo_installations(std::vector<fs_tx::NewFileAt> pending) {
  std::vector<std::string> problems;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (auto undone = it->rollback(); !undone) {
      problems.push_back("marketplace rollback: " + undone.error().text());
    }
  }
  return problems;
}

std::string rollback_note(std::vector<std::string> problems, const Result<void>& removed) {
  if (!removed && !removed.error().is_not_found()) {
    problems.push_back("plugin rollback: " + removed.error().text());
  }
  if (problems.empty()) return {};
  std::string note = "; ROLLBACK INCOMPLETE — ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) note += "; ";
    note += problems[i];
  }
  return note;
}

}  // namespace

namespace {

// The published plugin folder leaves its final name before it is emptied, under a
// staging folder's name: what a crash midway leaves is cleared as an abandoned stage.
Result<void> remove_plugin_dir(const os::File& plugins, const fs::path& plugins_path,
                               const std::string& plugin_name, const struct stat& made) {
  return fs_tx::remove_published_dir_at(plugins, plugins_path, plugin_name, made,
                                        PLUGIN_STAGE_LABEL);
}

}  // namespace

std::string rollback_plugin_publication_at(std::vector<fs_tx::NewFileAt> pending,
                                           const os::File& plugins, const fs::path& plugins_path,
                                           const std::string& plugin_name,
                                           const struct stat& made) {
  std::vector<std::string> problems = undo_installations(std::move(pending));
  return rollback_note(std::move(problems),
                       remove_plugin_dir(plugins, plugins_path, plugin_name, made));
}

Result<PluginVerifyResult> publish_plugin_at(
    const FileInstaller& install, const PublishFolders& folders, const std::string& plugin_name,
    const std::vector<MarketplaceWrite>& marketplace_writes,
    const std::vector<std::string>& required_hosts, PublishedPlugin* published_out) {
  const PublishGuard guard;
  if (guard.poisoned()) return fail(KvrError::message("plugin publication lock is poisoned"));

  const fs::path plugin_dir = folders.plugins_path / plugin_name;
  const std::string shown_plugin_dir = text::display_path(plugin_dir);
  const auto taken = [&] {
    return fail(KvrError::message("plugin already exists at " + shown_plugin_dir));
  };
  if (os::lstat_at(folders.plugins, plugin_name)) return taken();
  for (const auto& write : marketplace_writes) {
    KVR_ASSIGN(const bool there,
               fs_tx::preflight_file_target_at(folders.root, folders.root_path, write.path));
    if (there) return fail(KvrError::message(marketplace_taken(folders.root_path / write.path)));
  }

  // The staged plugin is complete and verified: it gets its final name in one
  // create-only step, so a crash leaves no plugin folder or the whole plugin.
  auto published = fs_tx::publish_dir_at(folders.staging, plugin_name, folders.plugins, plugin_name,
                                         folders.staging_path / plugin_name, plugin_dir);
  if (!published) {
    if (fs_tx::is_name_taken(published.error())) return taken();
    return fail(std::move(published).error());
  }
  const struct stat made = *published;
  const auto rollback = [&](std::vector<fs_tx::NewFileAt> pending) {
    return rollback_plugin_publication_at(std::move(pending), folders.plugins, folders.plugins_path,
                                          plugin_name, made);
  };
  // The plugins folder itself may be new to this export.
  if (auto flushed = os::fsync_at(folders.root, {}, folders.root_path); !flushed) {
    const std::string note = rollback({});
    return fail(KvrError::message(flushed.error().text() + note));
  }

  std::vector<fs_tx::NewFileAt> pending;
  for (const auto& write : marketplace_writes) {
    const fs::path target = folders.root_path / write.path;
    auto installed = install(folders.root, folders.root_path, write.path, write.bytes);
    if (!installed) {
      const std::string note = rollback(std::move(pending));
      // Another export took the name after the preflight: its file stays as it is.
      if (fs_tx::is_name_taken(installed.error())) {
        return fail(KvrError::message(marketplace_taken(target) + note));
      }
      return fail(KvrError::message("marketplace write failed at " + text::display_path(target) +
                                    ": " + installed.error().text() + note));
    }
    pending.push_back(std::move(installed).value());
  }

  // Checked through the folder just published, so the verdict and its bundle hash are
  // about these bytes whatever the path leads to by now.
  auto folder = open_published(folders.plugins, plugin_name, made);
  PluginVerifyResult verified =
      folder ? verify_plugin_at(*folder, plugin_dir, required_hosts)
             : failed("plugin tree is unsafe or unreadable — " + folder.error().text());
  if (!verified.ok) {
    const std::string note = rollback(std::move(pending));
    return fail(KvrError::message(verified.message + note));
  }
  if (published_out != nullptr) {
    published_out->plugin_name = plugin_name;
    published_out->plugin_made = made;
    published_out->folder = std::make_shared<os::File>(std::move(folder).value());
    for (auto& installed : pending) {
      published_out->marketplace.push_back(
          std::make_shared<fs_tx::NewFileAt>(std::move(installed)));
    }
  }
  return verified;
}

std::string unpublish_plugin(const PublishedPlugin& published) {
  const PublishGuard guard;
  std::vector<std::string> problems;
  for (auto it = published.marketplace.rbegin(); it != published.marketplace.rend(); ++it) {
    if (auto removed = (*it)->rollback(); !removed) {
      problems.push_back("marketplace rollback: " + removed.error().text());
    }
  }
  const fs::path plugins_path = published.export_root / "plugins";
  auto root = os::open(published.export_root, O_RDONLY | O_DIRECTORY);
  auto plugins = root ? os::open_dir_at(&*root, "plugins") : fail(root.error());
  Result<void> removed = plugins ? remove_plugin_dir(*plugins, plugins_path, published.plugin_name,
                                                     published.plugin_made)
                                 : fail(std::move(plugins).error());
  if (removed && published.plugins_created) {
    (void)os::rmdir_at(*root, "plugins", published.plugins_made, plugins_path);
  }
  return rollback_note(std::move(problems), removed);
}

}  // namespace kvr_core::plugin
