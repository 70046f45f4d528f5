// The program's start-up: builds the application context on a start-up thread, opens
// the window and runs the GTK main loop until the window closes.
#pragma once

namespace kvr_studio_lib {

struct RunOptions {
  // Set only when a WebDriver session started the program ("--automation").
  bool automation = false;
};

// Does not return: ends the process with status 0 when the window closes, or with
// status 101 after one line on standard error when start-up fails.
[[noreturn]] void run(const RunOptions& options = {});

}  // namespace kvr_studio_lib
