// The check of a sealed package's receipt before its hash goes into a plugin's
// provenance record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_core/result.hpp"
#include "kvr_core/verify.hpp"

namespace kvr_core::plugin {

// The package's receipt hash after checking that the receipt belongs to the verified
// seal and that its hash is its own; none when the package has no receipt.json.
Result<std::optional<std::string>> verified_source_receipt_hash(
    const std::filesystem::path& package_dir, std::string_view soul_id,
    const verify::VerifyResult& verification);

}  // namespace kvr_core::plugin
