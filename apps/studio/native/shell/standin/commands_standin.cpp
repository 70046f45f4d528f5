// Stand-in for the commands library while it is not built: answers core_info and
// rejects every other name, so that the window and its bridge can run on their own.
#include "kvr_studio/commands.hpp"

namespace kvr_studio_lib {

CommandOutcome handle_command(std::string_view name, const kvr_core::json::Value&, Host&) {
  if (name == "core_info") {
    return CommandAnswer{
        "{\"name\":\"kvr-core\",\"version\":\"0.1.0\",\"schema\":\"quorvane.soul.v0\","
        "\"buildLabel\":\"desktop\",\"trustedInstaller\":false,\"coreReal\":true,"
        "\"claim\":\"KVR-sealed / hash-sealed \xE2\x80\x94 not a private-key signature\"}"};
  }
  return CommandRejection{"Command " + std::string(name) + " not found"};
}

bool runs_on_worker(std::string_view name) {
  return name == "verify_package" || name == "export_plugin" || name == "save_verification_card";
}

}  // namespace kvr_studio_lib
