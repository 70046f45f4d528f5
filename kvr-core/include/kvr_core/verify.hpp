// Package verification: recomputes the bedrock of a package's soul.md, compares it with
// bedrock.lock.json, checks the ledger's hash chain and that the chain's sealing events
// anchor exactly the lock the package holds. Reads only; never fails as an operation.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/json.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"

namespace kvr_core::bedrock {
struct BedrockLock;
}

namespace kvr_core::verify {

namespace fs = std::filesystem;

struct VerifyResult {
  std::string verdict;  // "VERIFIED", "FAILED" or "MISSING"
  std::optional<std::string> soul_id;
  std::optional<std::string> bedrock_hash;       // recomputed from soul.md
  std::optional<std::string> lock_bedrock_hash;  // stored in the lock
  std::optional<std::string> genesis_sha;
  std::optional<std::string> seal_sha;   // anchor event's hash
  std::optional<std::string> seal_kind;  // anchor event's kind
  std::vector<std::string> issues;       // findings, in check order
  std::string message;
  bool ok = false;
  bool chain_ok = false;
  std::uint64_t chain_count = 0;
  std::optional<std::uint64_t> seal_version;
};

// The most bytes read of each package file. A file whose status says more is refused
// unread, and one that grows past its limit while it is read is refused there.
struct PackageLimits {
  std::uint64_t soul_md = UINT64_MAX;
  std::uint64_t lock = UINT64_MAX;
  std::uint64_t ledger = UINT64_MAX;
};

// A package folder and its three files, each opened once: no link followed at the
// folder or at a file, a FIFO never waited on. Verification reads through these
// descriptors only, so a file checked is the file read, whatever is renamed or linked
// at its path meanwhile.
struct PackageFiles {
  struct Entry {
    std::string_view name;          // "soul.md", "bedrock.lock.json" or "ledger.jsonl"
    std::optional<os::File> file;   // absent when the open failed
    std::optional<KvrError> error;  // why it failed
    // Nothing is found at the name: no entry, or a link whose status cannot be read
    // through it (dangling, a loop). Such a link is never opened, but it is no file either.
    bool missing = false;
    struct stat status {};          // of the file opened
    bool regular() const { return file && S_ISREG(status.st_mode); }
  };
  fs::path folder;
  bool folder_opened = false;
  Entry soul_md{"soul.md"};
  Entry lock{"bedrock.lock.json"};
  Entry ledger{"ledger.jsonl"};
};
PackageFiles open_package(const fs::path& folder);
// open_package of the folder `name` below the open folder `at`; `shown` is its path.
PackageFiles open_package_at(const os::File& at, const fs::path& name, const fs::path& shown);

// Verifies the package named soul_id under storage_root (default "souls").
VerifyResult soul_verify(std::string_view soul_id,
                         const std::optional<fs::path>& storage_root = std::nullopt,
                         const PackageLimits& limits = {});
// The same over a package already opened (its folder named soul_id); reads the files
// from where their descriptors stand.
VerifyResult verify_opened(std::string_view soul_id, const PackageFiles& files,
                           const PackageLimits& limits = {});

// The verdict of a verification that ran out of memory: "FAILED", with the refusal
// "REFUSED: not enough memory to verify the package".
VerifyResult out_of_memory();

// Findings of the sealing chain against the lock. genesis and anchor point into the
// events passed in (null when absent).
struct LockAnchor {
  std::vector<std::string> findings;
  const ledger::LedgerEvent* genesis = nullptr;
  const ledger::LedgerEvent* anchor = nullptr;
};
LockAnchor verify_lock_anchor(std::span<const ledger::LedgerEvent> events,
                              const bedrock::BedrockLock& lock, std::string_view soul_id);

// Compares the entries "1", "2", "6", "9" of two optional values (null = absent).
bool same_sections(const json::Value* a, const json::Value* b);

// The result of a stop before the full check: the message is the only finding.
VerifyResult verdict_simple(std::string_view verdict, std::string message);

}  // namespace kvr_core::verify
