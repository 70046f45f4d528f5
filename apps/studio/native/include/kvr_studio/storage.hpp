// Local soul storage: the private folder "souls" in the application data folder, its
// draft staging folder ".studio-drafts", and the unique names of staged files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kvr_core/result.hpp"
#include "kvr_studio/host.hpp"

namespace kvr_studio_lib {

namespace fs = std::filesystem;

// Numbers the hidden temporary names of this program (staged drafts, card files).
// Every candidate name takes one value by fetch-and-add.
extern std::atomic<std::uint64_t> UNIQUE_FILE;

inline constexpr int MAX_NAME_CANDIDATES = 16;

// Sets a folder's mode to 0700; the error is the operating-system error.
kvr_core::Result<void> harden_private_dir(const fs::path& dir);

// Creates (when missing) and hardens parent/child, refusing a child that is a symbolic
// link or that does not resolve to exactly canonical(parent)/child. Returns the child
// path as parent/child (parent as passed in).
kvr_core::Result<fs::path> prepare_private_child_dir(const fs::path& parent, std::string_view child,
                                                     std::string_view label);

// Resolves local soul storage through the host, creating what is missing. A failure's
// text is the rejection text of the command that needed storage.
kvr_core::Result<fs::path> app_souls_dir(Host& host);

// Owns one staged draft file and removes it when it goes out of scope, on every path.
class TemporaryDraft {
 public:
  explicit TemporaryDraft(fs::path path) : path_(std::move(path)) {}
  TemporaryDraft(TemporaryDraft&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TemporaryDraft& operator=(TemporaryDraft&&) = delete;
  TemporaryDraft(const TemporaryDraft&) = delete;
  TemporaryDraft& operator=(const TemporaryDraft&) = delete;
  ~TemporaryDraft();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Nanoseconds since the Unix epoch (0 before it), as the draft names use them.
using NanosClock = std::int64_t (*)();
std::int64_t system_nanos();

// Stages text as ".author-{pid}-{nanos}-{n}.md" in draft_dir: created new, mode 0600
// before any byte is written, flushed to stable storage. The clock can be fixed so that
// candidate names are predictable.
kvr_core::Result<TemporaryDraft> write_temporary_draft(const fs::path& draft_dir,
                                                       std::string_view text,
                                                       NanosClock clock = system_nanos);

}  // namespace kvr_studio_lib
