// The one window "main": a GTK window with the default menu and a web view that shows
// only the embedded page. Closing the window ends the main loop; while the page holds
// work that would be lost, closing and leaving the page ask first.
#pragma once

#include <gtk/gtk.h>

#include "app_context.hpp"
#include "command_bridge.hpp"

namespace kvr_studio::shell {

struct WindowOptions {
  // Started by a WebDriver session: the view is handed to the automation session.
  bool automation = false;
};

// Main thread, after GTK is initialised. `context` and `bridge` must outlive the window.
GtkWindow* open_main_window(const AppContext& context, CommandBridge& bridge,
                            const WindowOptions& options);

// Whether a URL is a page of the app itself (kvr://app/...).
bool is_app_url(std::string_view url);

}  // namespace kvr_studio::shell
