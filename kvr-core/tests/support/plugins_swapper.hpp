// A hostile neighbour for export tests: as soon as a build makes its staging folder in a
// plugins folder, it gives a plugin of its own the staged name in a decoy plugins folder
// and then swaps either the plugins folder for a link to that decoy (every path through
// "plugins" leads to the neighbour's bytes from then on) or the staging folder for the
// decoy's (the staged path does).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace kvr_test {

class PluginsSwapper {
 public:
  enum class Swap { PluginsForALink, StagingFolder };

  // `plugins` must exist; `decoy_plugins/<plugin name>` is the neighbour's plugin, copied
  // beforehand so that the swap itself is two renames. The link waits beside the decoy (on
  // the same file system as plugins), not in the export root.
  PluginsSwapper(std::filesystem::path plugins, std::filesystem::path decoy_plugins,
                 const std::string& plugin_name, Swap swap = Swap::PluginsForALink)
      : plugins_(std::move(plugins)),
        decoy_(std::move(decoy_plugins)),
        link_(decoy_.string() + "-link"),
        spare_(decoy_.string() + "-spare"),
        swap_(swap) {
    namespace fs = std::filesystem;
    fs::remove_all(spare_);
    fs::create_directories(spare_);
    fs::copy(decoy_ / plugin_name, spare_ / plugin_name, fs::copy_options::recursive);
    fs::remove_all(link_);
    fs::create_directory_symlink(decoy_, link_);
    watch_ = ::inotify_init1(IN_CLOEXEC);
    if (watch_ >= 0) (void)::inotify_add_watch(watch_, plugins_.c_str(), IN_CREATE);
    thread_ = std::thread([this] { swap_at_first_entry(); });
  }
  PluginsSwapper(const PluginsSwapper&) = delete;
  PluginsSwapper& operator=(const PluginsSwapper&) = delete;
  ~PluginsSwapper() { undo(); }

  // Waits for the neighbour, puts the real plugins folder back under its name and takes
  // the neighbour's staged copy, whichever folder holds it now, and link away. True when
  // the swap had happened.
  bool undo() {
    namespace fs = std::filesystem;
    if (thread_.joinable()) thread_.join();
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
    if (fs::is_symlink(plugins_)) {
      (void)::renameat2(AT_FDCWD, plugins_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    }
    if (!stage_.empty()) {
      fs::remove_all(decoy_ / stage_);
      if (swap_ == Swap::StagingFolder) fs::remove_all(plugins_ / stage_);
    }
    fs::remove_all(link_);
    fs::remove_all(spare_);
    return swapped_;
  }

 private:
  void swap_at_first_entry() {
    alignas(inotify_event) char buffer[4096];
    struct pollfd ready = {watch_, POLLIN, 0};
    if (watch_ < 0 || ::poll(&ready, 1, 10000) != 1) return;
    if (::read(watch_, buffer, sizeof buffer) <= 0) return;
    stage_ = reinterpret_cast<const inotify_event*>(buffer)->name;
    (void)::rename(spare_.c_str(), (decoy_ / stage_).c_str());
    const std::filesystem::path from = swap_ == Swap::StagingFolder ? plugins_ / stage_ : plugins_;
    const std::filesystem::path to = swap_ == Swap::StagingFolder ? decoy_ / stage_ : link_;
    swapped_ = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
  }

  std::filesystem::path plugins_;
  std::filesystem::path decoy_;
  std::filesystem::path link_;
  std::filesystem::path spare_;
  Swap swap_;
  int watch_ = -1;
  std::string stage_;
  bool swapped_ = false;
  std::thread thread_;
};

}  // namespace kvr_test
