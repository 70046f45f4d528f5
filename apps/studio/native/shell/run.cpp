#include "run.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app_config.hpp"
#include "app_context.hpp"
#include "command_bridge.hpp"
#include "gtk_host.hpp"
#include "inspector_environment.hpp"
#include "kvr_core/warm_up.hpp"
#include "main_window.hpp"
#include "startup_thread.hpp"

namespace kvr_studio_lib {
namespace {

using namespace kvr_studio::shell;

constexpr int FAILED_START = 101;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Skips static destructors: the web view's objects are not torn down piecemeal.
  _exit(status);
}

[[noreturn]] void fail_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  end_process(FAILED_START);
}

// GTK says only that it could not open the display; name the display it tried.
std::string display_error() {
  const char* display = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return "cannot open display: no display is set";
  }
  std::string name = display && *display ? display : wayland;
  return "cannot open display: " + name;
}

}  // namespace

void run(const RunOptions& options) {
  // While no other thread runs: the environment is not safe to change later.
  clear_inspector_variables(options.automation);
  // Compiled patterns and the digest are prepared while the window and page load, so
  // that the first command does not pay for them. The process ends with _exit, so the
  // thread needs no join.
  std::thread(kvr_core::warm_up).detach();
  // The bundle identifier is the application id (Wayland's app_id, both halves of X11's
  // WM_CLASS) and the icon name, as in the installed desktop entry and icons, so that
  // the desktop shows the running window as that entry, with its icon.
  std::string app_id(app_config::BUNDLE_IDENTIFIER);
  g_set_prgname(app_id.c_str());
  g_set_application_name(std::string(app_config::PRODUCT_NAME).c_str());

  // The context is built on its own thread with a generous stack, not on main's.
  std::optional<kvr_core::Result<AppContext>> built;
  auto started = run_on_thread("app-context", STARTUP_STACK_BYTES,
                               [&built] { built.emplace(build_app_context()); });
  if (!started) fail_start("unable to create thread with 8MiB stack: " + started.error().text());
  if (!built || !built->has_value()) {
    fail_start("KVR Studio: the generated application context failed during creation" +
               (built ? ": " + built->error().text() : std::string()));
  }
  static AppContext context = std::move(*built).value();

  // GTK takes the class from its own --class option as it opens the display (otherwise
  // it capitalises the first letter of the name); no argument of ours reaches it.
  std::string class_option = "--class=" + app_id;
  char* gtk_argv_storage[] = {app_id.data(), class_option.data(), nullptr};
  int gtk_argc = 2;
  char** gtk_argv = gtk_argv_storage;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    fail_start("error while running KVR Studio: " + display_error());
  }
  // From the icon theme once installed; the window also carries the embedded icons.
  gtk_window_set_default_icon_name(app_id.c_str());
  static GtkHost host;
  static CommandBridge bridge(host, context.ipc_token);
  GtkWindow* window = open_main_window(context, bridge, WindowOptions{options.automation});
  host.set_parent(window);
  gtk_main();
  // The window is gone: close open dialogs as cancelled and let running commands end
  // before the process does, so that no write is cut off halfway.
  host.shut_down();
  bridge.drain();
  end_process(0);
}

}  // namespace kvr_studio_lib
