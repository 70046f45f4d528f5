// The export command's work: the universal identity plugin of a stored soul, written
// into an empty folder outside local soul storage and verified once more afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_studio/records.hpp"

namespace kvr_studio_lib {

ExportOut export_in(const std::filesystem::path& storage, const std::filesystem::path& destination,
                    std::string_view soul_id, const std::optional<std::string>& plugin_name);

}  // namespace kvr_studio_lib
