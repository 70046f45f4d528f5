// Publication of a staged plugin: give the flushed staged folder its final name in one
// create-only rename, install the marketplace files create-only, verify the result, then
// keep everything or undo everything. All publications of a process run one after the
// other.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/fs_tx.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/result.hpp"

namespace kvr_core::plugin {

// The process-wide publication lock. A holder that leaves by an exception poisons it;
// every later publication then fails at once.
struct PublishMutex {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
};
PublishMutex& PLUGIN_PUBLISH_MUTEX();

// Holds PLUGIN_PUBLISH_MUTEX for its lifetime and poisons it when destroyed while an
// exception is propagating.
class PublishGuard {
 public:
  PublishGuard();
  ~PublishGuard();
  PublishGuard(const PublishGuard&) = delete;
  PublishGuard& operator=(const PublishGuard&) = delete;
  bool poisoned() const { return poisoned_; }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
  bool poisoned_;
};

// One marketplace file to install below the export root.
struct MarketplaceWrite {
  std::filesystem::path path;  // relative to the export root
  std::string bytes;
};

// Installs a marketplace file create-only below the open export root (root, its full
// path, the file's path below it, the bytes): fs_tx::install_new_file_at, or a test's
// stand-in.
using FileInstaller = std::function<Result<fs_tx::NewFileAt>(
    const os::File&, const std::filesystem::path&, const std::filesystem::path&, std::string_view)>;

// The folders a publication works in, held open by the build: the export root, its
// plugins folder and the staging folder in it, with their full paths (for messages and
// the call record). Everything the publication creates or removes under plugins is
// reached through these descriptors, never by walking the path again.
struct PublishFolders {
  const os::File& root;
  const std::filesystem::path& root_path;
  const os::File& plugins;
  const std::filesystem::path& plugins_path;
  const os::File& staging;
  const std::filesystem::path& staging_path;
};

// Publishes the staged plugin `staging/plugin_name` as `plugins/plugin_name`: the
// create-only rename of the whole folder, the marketplace files (made below the export
// root through its descriptor), the verification, then commit or rollback. The staging
// folder is the caller's to remove.
// On success, `published` (when given) receives the plugin folder's and the marketplace
// files' statuses.
Result<PluginVerifyResult> publish_plugin_at(
    const FileInstaller& install, const PublishFolders& folders, const std::string& plugin_name,
    const std::vector<MarketplaceWrite>& marketplace_writes,
    const std::vector<std::string>& required_hosts, PublishedPlugin* published = nullptr);

// Undoes the installations (newest first) and removes the plugin folder this publication
// made: the entry `plugin_name` of the open plugins folder (full path plugins_path), only
// while it is still that folder (`made`: its device and inode), wherever the plugins
// folder's path now leads, and out of its final name before it is emptied
// (fs_tx::remove_published_dir_at). Returns the empty text when all was undone, else
// "; ROLLBACK INCOMPLETE — {problems}".
std::string rollback_plugin_publication_at(std::vector<fs_tx::NewFileAt> pending,
                                           const os::File& plugins,
                                           const std::filesystem::path& plugins_path,
                                           const std::string& plugin_name, const struct stat& made);

}  // namespace kvr_core::plugin
