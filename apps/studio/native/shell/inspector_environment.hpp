// The web engine starts an inspector server for the page when one of these variables is
// set, and serves the page to anyone who can reach it: every local user for a loopback
// address. Only a WebDriver session, which sets them itself, may keep them.
#pragma once

#include <array>

namespace kvr_studio::shell {

inline constexpr std::array<const char*, 2> INSPECTOR_VARIABLES = {"WEBKIT_INSPECTOR_SERVER",
                                                                   "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Before any thread starts and before the web engine is initialised: removes the
// inspector variables from the environment unless the program runs for automation.
void clear_inspector_variables(bool automation);

}  // namespace kvr_studio::shell
