// The platform side of the commands for GTK: the XDG data folder and native dialogs.
// Dialogs are asked for from worker threads and shown on the main thread; the worker
// blocks until the user closes the dialog.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "kvr_studio/host.hpp"

namespace kvr_studio::shell {

class GtkHost final : public kvr_studio_lib::Host {
 public:
  struct DialogJob;  // one dialog asked for by a worker
  // The window that dialogs belong to (main thread; null while there is none).
  void set_parent(GtkWindow* parent) { parent_.store(parent); }

  // Main thread, once the main loop has ended: closes every open dialog as cancelled
  // and answers every later request the same way, so that no worker waits forever.
  void shut_down();

  kvr_core::Result<std::filesystem::path> app_data_dir() override;
  // Opens in the folder last chosen in this run, or else in the home folder.
  kvr_studio_lib::DialogAnswer choose_folder(const kvr_studio_lib::FolderRequest& request) override;
  kvr_studio_lib::DialogAnswer save_file(const std::string& title, const std::string& default_name,
                                         const kvr_studio_lib::SaveFilter& filter) override;

 private:
  kvr_studio_lib::DialogAnswer run_dialog(DialogJob& job);

  std::atomic<GtkWindow*> parent_{nullptr};
  std::string last_folder_;  // main thread: the folder last chosen in a folder picker
  std::mutex jobs_mutex_;
  std::set<DialogJob*> open_jobs_;
  bool shut_down_ = false;
};

}  // namespace kvr_studio::shell
