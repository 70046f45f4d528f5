// The verification commands' work: a stored package by soul id, or any picked folder
// after the program's own safety checks; and turning dialog answers into local paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kvr_core/result.hpp"
#include "kvr_core/verify.hpp"
#include "kvr_studio/host.hpp"
#include "kvr_studio/records.hpp"

namespace kvr_studio_lib {

// Package files of a picked folder are refused above these sizes before anything reads
// them (the core reads each file whole).
inline constexpr std::uint64_t MAX_PICKED_SOUL_MD_BYTES = 2097152;
inline constexpr std::uint64_t MAX_PICKED_LOCK_BYTES = 1048576;
inline constexpr std::uint64_t MAX_PICKED_LEDGER_BYTES = 67108864;

inline constexpr const char* MALFORMED_SOUL_ID = "REFUSED: soul_id must match soul_[0-9a-f]{12}";

VerifyOut map_verify(const kvr_core::verify::VerifyResult& result,
                     const std::filesystem::path& package_dir);
VerifyOut verify_failure(std::string_view verdict, std::string message);
VerifyOut verify_cancelled();

// Verifies storage/soul_id (a malformed id is answered "MISSING" without reading).
VerifyOut verify_soul_in(const std::filesystem::path& storage, std::string_view soul_id);
// Verifies a picked folder as a package.
VerifyOut verify_package_in(const std::filesystem::path& folder);

// The rejections of a dialog answer that names no usable local path.
inline constexpr const char* DIALOG_URL_NOT_A_PATH = "URL is not a valid path";
inline constexpr const char* DIALOG_PATH_HOLDS_NUL = "selected path holds a NUL byte";

// A dialog's path answer unchanged, or a local file URL as a path; the error text is
// the command's rejection text. A path holding a NUL byte, and a URL whose decoded
// segment holds a NUL or a "/", are refused.
kvr_core::Result<std::filesystem::path> path_from_dialog(
    const std::variant<DialogPath, DialogUrl>& answer);

}  // namespace kvr_studio_lib
