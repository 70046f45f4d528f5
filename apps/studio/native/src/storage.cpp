#include "kvr_studio/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

#include "kvr_core/error.hpp"
#include "kvr_core/os.hpp"

namespace kvr_studio_lib {

namespace os = kvr_core::os;
using kvr_core::fail;
using kvr_core::KvrError;
using kvr_core::refusal;
using kvr_core::Result;

std::atomic<std::uint64_t> UNIQUE_FILE{1};

Result<void> harden_private_dir(const fs::path& dir) { return os::chmod(dir, 0700); }

namespace {

// Creates `dir` and every missing folder above it, each 0700 whatever the umask (the
// rule for a user's data home) so that no other user can move what is inside aside,
// and flushes each new name into its parent, so that storage made at the first start
// outlives a power cut. Existing folders, or links to them, are used as they are.
Result<void> make_private_dirs(const fs::path& dir) {
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  auto made = os::mkdir(dir, 0700);
  if (!made && made.error().os_code() == ENOENT && dir.has_parent_path() && parent != dir) {
    KVR_TRY(make_private_dirs(parent));
    made = os::mkdir(dir, 0700);
  }
  if (!made) {
    if (made.error().os_code() != EEXIST) return made;
    KVR_ASSIGN(const struct stat existing, os::stat(dir));
    if (!S_ISDIR(existing.st_mode)) return made;
    return {};
  }
  // mkdir's mode is cut by the umask; the mode set afterwards is not.
  KVR_TRY(harden_private_dir(dir));
  return os::fsync_path(parent);
}

}  // namespace

Result<fs::path> prepare_private_child_dir(const fs::path& parent, std::string_view child,
                                           std::string_view label) {
  KVR_ASSIGN(const fs::path canonical_parent, os::realpath(parent));
  const fs::path child_path = parent / child;

  auto before = os::lstat(child_path);
  if (before && S_ISLNK(before->st_mode)) {
    return fail(KvrError::message(refusal(std::string(label) + " cannot be a symbolic link")));
  }

  auto created = os::mkdir(child_path, 0777);
  if (!created && created.error().os_code() != EEXIST) return fail(std::move(created).error());
  // A new folder's name is flushed with its parent, so that what is sealed into it later
  // cannot outlive the folder itself after a power cut.
  if (created) KVR_TRY(os::fsync_path(parent));

  // Both sides canonical: a link that appeared after the check above, or one anywhere
  // along the way that leads out, makes them differ.
  KVR_ASSIGN(const fs::path canonical_child, os::realpath(child_path));
  if (canonical_child != canonical_parent / child) {
    return fail(KvrError::message(refusal(std::string(label) + " escaped its private parent")));
  }
  // An existing file under the folder's name is not storage; refuse it before its mode
  // is changed.
  KVR_ASSIGN(const struct stat resolved, os::stat(canonical_child));
  if (!S_ISDIR(resolved.st_mode)) return fail(KvrError::io(ENOTDIR));

  KVR_TRY(harden_private_dir(child_path));
  return child_path;
}

Result<fs::path> app_souls_dir(Host& host) {
  KVR_ASSIGN(const fs::path data_dir, host.app_data_dir());
  KVR_TRY(make_private_dirs(data_dir));
  return prepare_private_child_dir(data_dir, "souls", "private soul storage");
}

TemporaryDraft::~TemporaryDraft() {
  if (path_.empty()) return;
  try {
    (void)os::unlink(path_);
  } catch (const std::bad_alloc&) {
    // The wrapper copies the name for its fault seam; with no memory for that the draft
    // still goes, by the one call that needs none.
    (void)::unlink(path_.c_str());
  }
}

std::int64_t system_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

Result<TemporaryDraft> write_temporary_draft(const fs::path& draft_dir, std::string_view text,
                                             NanosClock clock) {
  for (int attempt = 0; attempt < MAX_NAME_CANDIDATES; ++attempt) {
    const std::int64_t nanos = clock();
    const std::uint64_t n = UNIQUE_FILE.fetch_add(1);
    const fs::path candidate =
        draft_dir / (".author-" + std::to_string(os::process_id()) + "-" + std::to_string(nanos) +
                     "-" + std::to_string(n) + ".md");

    auto opened = os::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!opened) {
      if (opened.error().os_code() == EEXIST) continue;
      return fail(std::move(opened).error());
    }
    os::File file = std::move(opened).value();
    TemporaryDraft draft(candidate);
    // Private before the first byte lands, whatever the umask allowed.
    KVR_TRY(os::chmod(candidate, 0600));
    KVR_TRY(os::write_all(file, text));
    KVR_TRY(os::fsync(file));
    KVR_TRY(file.close());
    return draft;
  }
  return fail(KvrError::message("could not allocate a unique local draft file"));
}

}  // namespace kvr_studio_lib
