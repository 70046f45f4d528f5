// The seal command's work: authoring again, staging the exact text privately, sealing
// it with the core into local soul storage and checking the new package.
#pragma once

#include <filesystem>
#include <string>

#include "kvr_studio/records.hpp"

namespace kvr_studio_lib {

inline constexpr std::size_t MAX_SEALED_READBACK_BYTES = 524288;

// Seals draft into the storage folder (already resolved by app_souls_dir). Never fails:
// every problem is a refusal; the staged draft is gone when this returns.
SealOut seal_in(const std::filesystem::path& storage, const AuthorDraft& draft);

// seal_in's record as the page receives it (record_json), encoded while the new package
// can still be taken back: memory running out before the answer exists is a refusal
// with nothing kept.
std::string seal_answer_in(const std::filesystem::path& storage, const AuthorDraft& draft);

}  // namespace kvr_studio_lib
