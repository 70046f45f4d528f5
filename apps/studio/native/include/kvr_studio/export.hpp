// The export command's work: the universal identity plugin of a stored soul, written
// into an empty folder outside local soul storage and verified once more afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_studio/records.hpp"

namespace kvr_studio_lib {

// The core's refusal of a requested plugin name that no export of the universal bundle
// could use (nothing left after normalisation, too long, or kept by a host), or nothing.
// The export command asks it before the folder picker, so that such a name costs no folder
// choice; the builder checks the name again itself.
std::optional<std::string> export_plugin_name_refusal(std::string_view plugin_name);

ExportOut export_in(const std::filesystem::path& storage, const std::filesystem::path& destination,
                    std::string_view soul_id, const std::optional<std::string>& plugin_name);

// export_in's record as the page receives it (record_json), encoded while the published
// plugin can still be taken back, so that memory running out there undoes the export.
std::string export_answer_in(const std::filesystem::path& storage,
                             const std::filesystem::path& destination, std::string_view soul_id,
                             const std::optional<std::string>& plugin_name);

}  // namespace kvr_studio_lib
