#include "gtk_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace kvr_studio::shell {
namespace {

using kvr_studio_lib::FolderRequest;

TEST(GtkHost, AppDataDirIsTheXdgDataHomeJoinedWithTheBundleIdentifier) {
  // GLib reads XDG_DATA_HOME once, on first use.
  g_setenv("XDG_DATA_HOME", "/tmp/kvr-host-test-data", TRUE);
  GtkHost host;
  auto dir = host.app_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_EQ(*dir, std::filesystem::path("/tmp/kvr-host-test-data/com.quorvane.kvr-studio"));
}

TEST(GtkHost, ADialogAskedForOnTheMainThreadIsClosedAtOnce) {
  // Waiting there would stop the loop that shows it.
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  GtkHost host;
  EXPECT_FALSE(host.choose_folder({"Choose a sealed soul folder", false}).has_value());
  g_main_context_release(context);
}

// An X server of the test's own (Xvfb picks a free display and writes its number to the
// pipe), ended by its pid when the test program ends.
class OwnDisplay {
 public:
  OwnDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_WINDOW(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// The folder picker lets the user create folders exactly when the request says so,
// whatever its title.
TEST(GtkHost, TheFolderPickerMayCreateFoldersOnlyWhenTheRequestAllowsIt) {
  static OwnDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  g_setenv("DISPLAY", display.name().c_str(), TRUE);
  g_setenv("GTK_USE_PORTAL", "0", TRUE);          // the GTK dialog, whose settings can be read
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);  // the dialog's own settings stay here
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << display.name();

  const FolderRequest cases[] = {
      {"Choose a sealed soul folder", false},
      {"Choose a sealed soul folder", true},
      {"Choose an empty folder for the universal plugin bundle", false},
      {"Choose an empty folder for the universal plugin bundle", true},
  };
  for (const FolderRequest& request : cases) {
    SCOPED_TRACE(request.title + (request.can_create_folders ? " (may create)" : ""));
    GtkHost host;
    auto answer = std::async(std::launch::async, [&] { return host.choose_folder(request); });
    // On any early return the picker is closed as cancelled, so the worker ends.
    struct CloseAll {
      GtkHost& host;
      ~CloseAll() { host.shut_down(); }
    } close_all{host};
    GtkWindow* dialog = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dialog == nullptr && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      dialog = toplevel_titled(request.title);
      if (dialog == nullptr) g_usleep(5000);
    }
    ASSERT_NE(dialog, nullptr) << "the folder picker did not open";
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(dialog));
    EXPECT_EQ(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(dialog)),
              request.can_create_folders ? TRUE : FALSE);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_FALSE(answer.get().has_value());
  }
  rmdir("/tmp/kvr-host-test-data");  // the first test's data home, which GTK made (empty)
}

}  // namespace
}  // namespace kvr_studio::shell
