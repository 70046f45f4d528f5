// Everything the window needs that is fixed when the program is built: the embedded
// page, its security policy and the IPC script. Built once, on the start-up thread.
#pragma once

#include <string>

#include "kvr_core/result.hpp"
#include "page_assets.hpp"

namespace kvr_studio::shell {

struct AppContext {
  PageAssets assets;
  std::string content_security_policy;
  std::string ipc_token;   // binds IPC messages to the injected script
  std::string ipc_script;  // the user script that defines the page's IPC object
};

kvr_core::Result<AppContext> build_app_context();

}  // namespace kvr_studio::shell
