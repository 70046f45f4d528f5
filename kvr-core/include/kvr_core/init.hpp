// Sealing a soul.md file into a private soul package: a folder named by the soul id
// (mode 0700) holding soul.md (soul id stamped), bedrock.lock.json, ledger.jsonl (one
// verified genesis event) and receipt.json, each mode 0600. The package is assembled in
// a hidden staging folder beside its place, flushed, and published by one create-only
// rename: a crash leaves no package or a complete one. An existing package is never
// changed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_core/json.hpp"
#include "kvr_core/result.hpp"

namespace kvr_core::init {

namespace fs = std::filesystem;

// Outcome of one seal: either sealed (ok, every optional present) or refused (refused,
// every optional absent, message beginning "REFUSED: ").
struct InitOutcome {
  std::optional<std::string> soul_id;
  std::optional<std::string> bedrock_hash;
  std::optional<fs::path> package_dir;
  std::optional<std::string> genesis_sha;
  std::optional<json::Value> receipt;  // exactly as written into receipt.json
  // The published package folder's status (its device and inode name it), so that a
  // caller whose own final check refuses can take this seal back (unpublish_package).
  std::optional<struct stat> package_made;
  std::string message;
  bool ok = false;
  bool refused = false;
};

// Entry point: prepares the storage root (default "souls"; created, mode 0700), then
// seals with init_soul. Never fails as such: failures are refused outcomes.
InitOutcome seal_soul_create_only(const fs::path& soul_md,
                                  const std::optional<fs::path>& storage_root = std::nullopt);

// The sealing proper; does not prepare the storage root.
InitOutcome init_soul(const fs::path& soul_md,
                      const std::optional<fs::path>& storage_root = std::nullopt);

// Flushes the complete staging folder (mode 0700 already) and gives it the name
// package_dir in one create-only rename, then flushes the storage folder
// (fs_tx::publish_dir). On failure no package folder is left by this call; the error text
// is "package already exists at {dir}" or the operating system's text.
// Returns the published folder's status.
Result<struct stat> publish_package(const fs::path& staging_dir, const fs::path& package_dir);

// Removes the package a sealed outcome published, only while its folder is still the one
// that seal made (device and inode); nothing else is touched.
Result<void> unpublish_package(const InitOutcome& sealed);

// The storage root (or "souls") joined with the soul id.
fs::path soul_package_dir(std::string_view soul_id,
                          const std::optional<fs::path>& storage_root = std::nullopt);

Result<void> set_private_dir(const fs::path& path);   // mode 0700
Result<void> set_private_file(const fs::path& path);  // mode 0600
// Creates or truncates the file, writes content in one piece (no flush), sets mode 0600.
Result<void> write_private_file(const fs::path& path, std::string_view content);

}  // namespace kvr_core::init
