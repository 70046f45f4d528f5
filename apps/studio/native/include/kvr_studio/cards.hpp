// Verification cards: a small JSON file attesting a fresh verification of a stored
// package, written so that it never replaces a file and never appears half written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kvr_core/result.hpp"

namespace kvr_studio_lib {

inline constexpr std::size_t MAX_CARD_BYTES = 65536;

// The card's bytes for storage/soul_id after a fresh verification, or a refusal text
// without the "REFUSED: " prefix.
kvr_core::Result<std::string> verification_card_in(const std::filesystem::path& storage,
                                                   std::string_view soul_id);

// Creates destination with exactly bytes: written and flushed under a hidden temporary
// name beside it, then renamed into place create-only (which fails when the name exists),
// and the folder flushed. The error text carries no prefix.
kvr_core::Result<void> atomic_create(const std::filesystem::path& destination,
                                     std::string_view bytes);

}  // namespace kvr_studio_lib
