/*
 * Gathers once at start-up the embedded page, a security policy built from its scripts, a fresh
 * IPC token, and the user script that carries that token.
 */
#include "app_context.hpp"

#include "app_config.hpp"
#include "ipc_envelope.hpp"

namespace kvr_studio::shell {

kvr_core::Result<AppContext> build_app_context() {
  KVR_ASSIGN(PageAssets assets, PageAssets::open_embedded());
  std::string policy = app_config::content_security_policy(assets.scripts());
  std::string token = new_session_token();
  std::string script = ipc_user_script(app_config::IPC_HANDLER, token);
  return AppContext{std::move(assets), std::move(policy), std::move(token), std::move(script)};
}

}  // namespace kvr_studio::shell
