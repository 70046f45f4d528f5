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

// One marketplace file to install at the export root.
struct MarketplaceWrite {
  std::filesystem::path target;
  std::string bytes;
};

using FileInstaller =
    std::function<Result<fs_tx::FileInstall>(const std::filesystem::path&, std::string_view)>;

// Publishes with fs_tx::install_new_file as the installer (a marketplace file that
// appeared after the preflight ends the publication with "marketplace already exists"). Returns the
// passing verification of the published folder, or a plain text after undoing its own changes; on
// success the staging folder is gone.
Result<PluginVerifyResult> publish_plugin(const std::filesystem::path& staging_dir,
                                          const std::filesystem::path& staged_plugin_dir,
                                          const std::filesystem::path& plugin_dir,
                                          const std::vector<MarketplaceWrite>& marketplace_writes,
                                          const std::vector<std::string>& required_hosts);

Result<PluginVerifyResult> publish_plugin_with_installer(
    const FileInstaller& install, const std::filesystem::path& staging_dir,
    const std::filesystem::path& staged_plugin_dir, const std::filesystem::path& plugin_dir,
    const std::vector<MarketplaceWrite>& marketplace_writes,
    const std::vector<std::string>& required_hosts);

// Undoes the installations (newest first) and removes the plugin folder. Returns the
// empty text when all was undone, else "; ROLLBACK INCOMPLETE — {problems}".
std::string rollback_plugin_publication(std::vector<fs_tx::FileInstall> pending,
                                        const std::filesystem::path& plugin_dir);

}  // namespace kvr_core::plugin
