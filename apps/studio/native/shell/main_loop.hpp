// Hands work to the thread that runs the default main loop.
#pragma once

#include <glib.h>

namespace kvr_studio::shell {

// Runs `function(data)` from the default main loop, never on the caller's thread
// (g_main_context_invoke runs it in place when no thread owns the context, which is
// the case once the loop has ended).
inline void run_on_main_loop(GSourceFunc function, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace kvr_studio::shell
