/*
 * Gives the commands a per-user data folder and native file dialogs. A worker that wants a dialog
 * fills a DialogJob on its own stack, registers it in open_jobs_, posts show_dialog to the main
 * loop and blocks on the job's condition variable. Either on_response or shut_down ends that wait
 * through finish, and the first answer counts. last_folder_ is read and written only in the
 * main-thread callbacks, so each folder picker opens where the previous one ended.
 */
#include "gtk_host.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app_config.hpp"
#include "kvr_core/error.hpp"
#include "main_loop.hpp"

namespace kvr_studio::shell {
namespace {

using kvr_studio_lib::DialogAnswer;

}  // namespace

struct GtkHost::DialogJob {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  std::string title;
  std::string default_name;                          // save dialogs only
  std::optional<kvr_studio_lib::SaveFilter> filter;  // save dialogs only
  bool create_folders = false;
  GtkWindow* parent = nullptr;
  // Null for save dialogs, so only a folder choice updates it.
  std::string* last_folder = nullptr;  // folder pickers: where the next one opens

  // Guards done and answer, which the main thread writes and the waiting worker reads.
  std::mutex mutex;
  std::condition_variable closed;
  bool done = false;
  DialogAnswer answer;
};

namespace {

using DialogJob = GtkHost::DialogJob;

// The first answer counts: a dialog closed at shut-down may still respond later.
void finish(DialogJob& job, DialogAnswer answer) {
  std::lock_guard lock(job.mutex);
  if (job.done) return;
  job.answer = std::move(answer);
  job.done = true;
  job.closed.notify_all();
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  DialogAnswer answer;
  // Any other response, such as cancel or closing the window, leaves the answer empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      // A local path is preferred. A location without one, which the dialog allows because
      // local_only is off, is returned as a URI.
      if (char* path = g_file_get_path(file)) {
        answer = kvr_studio_lib::DialogPath{path};
        if (job->last_folder != nullptr) *job->last_folder = path;
        g_free(path);
      } else if (char* uri = g_file_get_uri(file)) {
        answer = kvr_studio_lib::DialogUrl{uri};
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  // Releases the reference taken by gtk_file_chooser_native_new in show_dialog.
  g_object_unref(dialog);
  finish(*job, std::move(answer));
}

// Main thread: shows the dialog; its response finishes the job.
gboolean show_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  bool saving = job->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      job->title.c_str(), job->parent, job->action, saving ? "_Save" : "_Select", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, job->create_folders);
  if (job->last_folder != nullptr) {
    // Left to itself the picker opens on its recent files, where a typed path does nothing.
    const bool known =
        !job->last_folder->empty() && g_file_test(job->last_folder->c_str(), G_FILE_TEST_IS_DIR);
    gtk_file_chooser_set_current_folder(chooser,
                                        known ? job->last_folder->c_str() : g_get_home_dir());
  }
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, job->default_name.c_str());
    if (job->filter) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, job->filter->name.c_str());
      // For example, a filter with extension "txt" matches "*.txt".
      gtk_file_filter_add_pattern(filter, ("*." + job->filter->extension).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

DialogAnswer GtkHost::run_dialog(DialogJob& job) {
  // The dialog needs the main loop; on the main thread itself waiting would hang it, and
  // only worker commands open dialogs.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  {
    std::lock_guard lock(jobs_mutex_);
    // After shut_down, a request is answered empty without showing a dialog. Registering under the
    // same lock lets shut_down find every job that is still waiting.
    if (shut_down_) return std::nullopt;
    open_jobs_.insert(&job);
  }
  run_on_main_loop(show_dialog, &job);
  DialogAnswer answer;
  {
    std::unique_lock lock(job.mutex);
    job.closed.wait(lock, [&job] { return job.done; });
    answer = std::move(job.answer);
  }
  // Removal takes jobs_mutex_, so a job that shut_down is iterating stays in the set, and alive,
  // until that loop ends.
  std::lock_guard lock(jobs_mutex_);
  open_jobs_.erase(&job);
  return answer;
}

void GtkHost::shut_down() {
  std::lock_guard lock(jobs_mutex_);
  shut_down_ = true;
  for (DialogJob* job : open_jobs_) finish(*job, std::nullopt);
}

kvr_core::Result<std::filesystem::path> GtkHost::app_data_dir() {
  const char* data_home = g_get_user_data_dir();
  // Only an absolute path is accepted; a null, empty or relative data folder is an error.
  if (data_home == nullptr || *data_home != '/') {
    return kvr_core::fail(
        kvr_core::KvrError::message("the per-user application data folder cannot be resolved"));
  }
  return std::filesystem::path(data_home) / std::string(app_config::BUNDLE_IDENTIFIER);
}

DialogAnswer GtkHost::choose_folder(const kvr_studio_lib::FolderRequest& request) {
  DialogJob job;
  job.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  job.title = request.title;
  job.create_folders = request.can_create_folders;
  // parent_ is atomic because set_parent runs on the main thread while this runs on a worker.
  job.parent = parent_.load();
  job.last_folder = &last_folder_;
  return run_dialog(job);
}

DialogAnswer GtkHost::save_file(const std::string& title, const std::string& default_name,
                                const kvr_studio_lib::SaveFilter& filter) {
  DialogJob job;
  job.action = GTK_FILE_CHOOSER_ACTION_SAVE;
  job.title = title;
  job.default_name = default_name;
  job.filter = filter;
  // Save dialogs always allow new folders and leave last_folder null, so they neither start in the
  // remembered folder nor update it.
  job.create_folders = true;
  job.parent = parent_.load();
  return run_dialog(job);
}

}  // namespace kvr_studio::shell
