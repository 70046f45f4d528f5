#include "gtk_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace kvr_studio::shell {
namespace {

using kvr_studio_lib::FolderRequest;

// GLib reads XDG_DATA_HOME once, on first use: set before any test runs, so that no test,
// whichever runs alone, writes into the user's own data folder (GTK keeps its list of
// recent files there).
constexpr const char* DATA_HOME = "/tmp/kvr-host-test-data";
const bool data_home_set = g_setenv("XDG_DATA_HOME", DATA_HOME, TRUE);

TEST(GtkHost, AppDataDirIsTheXdgDataHomeJoinedWithTheBundleIdentifier) {
  ASSERT_TRUE(data_home_set);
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

// GTK on an X server of the test program's own, with the GTK dialog (whose settings can be
// read) rather than a portal's.
void init_gtk_on_own_display() {
  static OwnDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  g_setenv("DISPLAY", display.name().c_str(), TRUE);
  g_setenv("GTK_USE_PORTAL", "0", TRUE);
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);  // the dialog's own settings stay here
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << display.name();
}

// Runs the main loop until the picker with the title shows; null if it never does.
GtkWindow* wait_for_picker(const std::string& title) {
  GtkWindow* dialog = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dialog == nullptr && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    dialog = toplevel_titled(title);
    if (dialog == nullptr) g_usleep(5000);
  }
  return dialog;
}

template <typename T>
T wait_for_answer(std::future<T>& answer) {
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return answer.get();
}

// The folder the picker shows once it has gone there (it changes folder asynchronously).
std::string current_folder(GtkWindow* dialog, const std::string& expected) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    g_main_context_iteration(nullptr, FALSE);
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    text = folder != nullptr ? folder : "(none: the recent files)";
    g_free(folder);
  } while (text != expected && std::chrono::steady_clock::now() < deadline);
  return text;
}

// The folder picker lets the user create folders exactly when the request says so,
// whatever its title.
TEST(GtkHost, TheFolderPickerMayCreateFoldersOnlyWhenTheRequestAllowsIt) {
  init_gtk_on_own_display();
  if (HasFatalFailure()) return;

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
    GtkWindow* dialog = wait_for_picker(request.title);
    ASSERT_NE(dialog, nullptr) << "the folder picker did not open";
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(dialog));
    EXPECT_EQ(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(dialog)),
              request.can_create_folders ? TRUE : FALSE);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_FALSE(wait_for_answer(answer).has_value());
  }
  rmdir(DATA_HOME);  // GTK made it (empty)
}

// Not on the recent files, where a typed path does nothing: the home folder, then the
// folder chosen last; a cancelled picker changes nothing, and a folder since removed
// gives the home folder again.
TEST(GtkHost, TheFolderPickerOpensAtHomeThenWhereTheLastFolderWasChosen) {
  init_gtk_on_own_display();
  if (HasFatalFailure()) return;
  char* made = g_dir_make_tmp("kvr-host-test-XXXXXX", nullptr);
  ASSERT_NE(made, nullptr);
  const std::string chosen = made;
  g_free(made);
  const std::string gone = chosen + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);

  // A folder taken goes into GTK's list of recent files, in the data home.
  mkdir(DATA_HOME, 0700);
  GtkHost host;
  struct CloseAll {
    GtkHost& host;
    ~CloseAll() { host.shut_down(); }
  } close_all{host};
  // Each step: where the picker opens, then the folder taken there (none: cancelled).
  struct Step {
    std::string opens_in;
    std::string take;
  };
  const std::string home = g_get_home_dir();
  // `gone` is removed once taken, so the picker after it opens at home again.
  const Step steps[] = {{home, ""}, {home, chosen}, {chosen, ""}, {chosen, gone}, {home, ""}};
  for (const Step& step : steps) {
    SCOPED_TRACE("to take " + (step.take.empty() ? std::string("nothing") : step.take));
    auto answer = std::async(std::launch::async, [&] {
      return host.choose_folder({"Choose a sealed soul folder", false});
    });
    GtkWindow* dialog = wait_for_picker("Choose a sealed soul folder");
    ASSERT_NE(dialog, nullptr) << "the folder picker did not open";
    EXPECT_EQ(current_folder(dialog, step.opens_in), step.opens_in);
    if (step.take.empty()) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      EXPECT_FALSE(wait_for_answer(answer).has_value());
    } else {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), step.take.c_str());
      ASSERT_EQ(current_folder(dialog, step.take), step.take);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      auto taken = wait_for_answer(answer);
      const auto* path = taken ? std::get_if<kvr_studio_lib::DialogPath>(&*taken) : nullptr;
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(path->path, step.take);
    }
    if (step.take == gone) rmdir(gone.c_str());
  }
  rmdir(chosen.c_str());
  unlink((std::string(DATA_HOME) + "/recently-used.xbel").c_str());
  rmdir(DATA_HOME);
}

}  // namespace
}  // namespace kvr_studio::shell
