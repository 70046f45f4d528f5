// Transactional file helpers: fresh hidden names beside a target, staging folders, the
// installation of one file with a backup of what it replaces (committed or rolled back
// later), and the publication of a staged folder. No locks: writers stay apart through
// unique names, create-new opens, folder creation that fails on an existing name, and
// create-only renames.
//
// Durability: a file or folder gets its final name only once it and everything in it is
// flushed to stable storage, and the folder that receives the name is flushed after.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/os.hpp"
#include "kvr_core/result.hpp"

namespace kvr_core::fs_tx {

namespace fs = std::filesystem;

// Numbers every hidden candidate name of the process; starts at 1. A candidate that
// proves taken still uses up its value.
extern std::atomic<std::uint64_t> UNIQUE_COUNTER;

// At most this many candidates per search for a free hidden name.
inline constexpr int TRY_LIMIT = 1000;

// ".{label}-{pid}-{counter}", e.g. ".kvr-write-812-3".
std::string hidden_name(std::string_view label, std::uint32_t pid, std::uint64_t counter);

// A hidden path under parent whose status cannot be read (following links). Reserves
// nothing. Fails with "could not allocate a private transaction path under {parent}".
Result<fs::path> unused_path(const fs::path& parent, std::string_view label);

// Creates parent (with ancestors) if missing, then a new hidden folder in it. The folder
// keeps the default mode; callers make it private. Fails with "could not allocate a
// private staging directory under {parent}" after TRY_LIMIT taken names.
Result<fs::path> create_unique_dir(const fs::path& parent, std::string_view label);

// A hidden folder made by this process, open and under an exclusive lock (flock) for as
// long as `dir` stays open, so that another process can tell a folder in use from one
// whose maker is gone. `made` is its status (device and inode) when made.
struct LockedDir {
  os::File dir;
  std::string name;
  struct stat made {};
};

// create_unique_dir in the open folder parent (which must exist), locked. A folder on a
// file system without locks is made all the same, unlocked.
Result<LockedDir> create_locked_dir_at(const os::File& parent, const fs::path& parent_path,
                                       std::string_view label);

// Whether name is a hidden name of label: ".{label}-{pid}-{counter}".
bool is_hidden_name_of(std::string_view name, std::string_view label);

// The entry `name` of parent when a process that ended mid-work left it: a folder (not
// a link) with a hidden name of label whose lock nobody holds. It comes back open and
// locked by this call, so that it stays abandoned for as long as it is held. Anything
// else, a folder whose lock cannot be tested included, is none. Changes nothing.
std::optional<LockedDir> abandoned_dir_at(const os::File& parent, const std::string& name,
                                          std::string_view label);

// A file installed into place but not yet committed. Made only by install_file and
// consumed by exactly one of commit() or rollback(); dropping it changes nothing on disk
// (the new file stays at target, the backup beside it).
class FileInstall {
 public:
  FileInstall(FileInstall&&) = default;
  FileInstall& operator=(FileInstall&&) = default;
  FileInstall(const FileInstall&) = delete;
  FileInstall& operator=(const FileInstall&) = delete;

  const fs::path& target() const { return target_; }
  // Where the replaced file was moved ("kvr-backup" name in the same folder).
  const std::optional<fs::path>& backup() const { return backup_; }
  // Folders created on the way to target, deepest first.
  const std::vector<fs::path>& created_dirs() const { return created_dirs_; }

  // Keeps the new content: deletes the backup, if any (a vanished backup is an error).
  Result<void> commit() &&;
  // Restores the previous state as far as it can: deletes target, moves the backup back,
  // removes the created folders that are empty. Returns the first error of the first two.
  Result<void> rollback() &&;

 private:
  friend Result<FileInstall> install_file(const fs::path& target, std::string_view content);
  FileInstall() = default;
  // The first steps of install_file, up to the flushed temporary file beside target.
  Result<fs::path> write_temporary(std::string_view content);
  fs::path target_;
  std::optional<fs::path> backup_;
  std::vector<fs::path> created_dirs_;
};

// Writes content under a hidden name beside target, flushes it to stable storage, moves
// an existing target to a backup name and renames the new file into place (carrying over
// the replaced file's permission bits), then flushes the folders that received names.
// Every failure undoes what the call did.
Result<FileInstall> install_file(const fs::path& target, std::string_view content);

// A file installed create-only below an open folder (install_new_file_at), holding open
// the folders on its way, so that what it made is reached again only through them.
// Dropping it changes nothing on disk.
class NewFileAt {
 public:
  NewFileAt(NewFileAt&&) = default;
  NewFileAt& operator=(NewFileAt&&) = default;
  NewFileAt(const NewFileAt&) = delete;
  NewFileAt& operator=(const NewFileAt&) = delete;

  // The file's full path, for messages.
  const fs::path& target() const { return shown_; }
  // Deletes the file while its name in the folder held still leads to it (someone else's
  // file there stays), then each folder made on the way, deepest first, while it is
  // still the folder made and empty. Returns the error of the file's deletion; a second
  // call does nothing.
  Result<void> rollback();

 private:
  friend Result<NewFileAt> install_new_file_at(const os::File& root, const fs::path& root_path,
                                               const fs::path& relative, std::string_view content);
  NewFileAt() = default;
  void remove_made_dirs();
  struct MadeDir {
    std::size_t parent;  // index in folders_
    std::string name;
    struct stat made {};
    fs::path shown;
  };
  std::vector<os::File> folders_;   // the root reopened, then each folder on the way
  std::vector<MadeDir> made_dirs_;  // outermost first
  std::string name_;
  std::optional<struct stat> made_;  // once the file has its name
  fs::path shown_;
};

// What stands at `relative` below the open folder `root`, walked by descriptor without
// following a link: false for nothing (or a missing folder on the way), true for a
// regular file. Anything else is refused as preflight_file_target does, with the same
// texts.
Result<bool> preflight_file_target_at(const os::File& root, const fs::path& root_path,
                                      const fs::path& relative);

// The create-only installation of a file at `relative` below the open folder `root` (full
// path root_path, for messages and the call record), so that a file that appeared after a
// preflight is never replaced: each missing folder on the way made by mkdirat and
// every folder entered without following a link, the content written and flushed under a
// hidden name, given its name create-only in the folder held (a hard link where renames
// cannot be create-only), then the folders that received names flushed, the file's
// folder first. A taken name fails with EEXIST; every failure undoes what the call did.
Result<NewFileAt> install_new_file_at(const os::File& root, const fs::path& root_path,
                                      const fs::path& relative, std::string_view content);

// Gives the file `from` the name `to` only if `to` does not exist (EEXIST otherwise),
// in one create-only rename, or by a hard link and the removal of `from` where the file
// system cannot rename create-only. Flushes nothing.
Result<void> rename_file_create_only(const fs::path& from, const fs::path& to);

// Publishes the complete folder `staged` as `target`: flushes its tree, renames it
// create-only, then flushes the folder that receives it, so that a crash leaves either
// no target or the whole tree. Where the file system cannot rename create-only, the
// whole folder is renamed onto a name checked absent just before (a folder is never
// renamed onto one that holds anything). A taken name fails with EEXIST or ENOTEMPTY (see
// is_name_taken) and changes nothing; a later failure removes target again.
// Returns the published folder's status.
Result<struct stat> publish_dir(const fs::path& staged, const fs::path& target);

// publish_dir between two open folders: the entry `from_name` of `from` becomes
// `to_name` of `to`; `shown_*` are the full paths, for the call record. Returns the
// status of the published folder (its device and inode name it later).
Result<struct stat> publish_dir_at(const os::File& from, const fs::path& from_name,
                                   const os::File& to, const fs::path& to_name,
                                   const fs::path& shown_from, const fs::path& shown_to);

// Removes the folder `name` of the open folder `parent` (full path parent_path, for the
// call record), which this process published (`made`: its device and inode), so that a
// crash midway leaves it whole under its name or not there at all: it is first renamed
// create-only to a fresh hidden name of `label` beside it, the parent is flushed, and
// only then is it emptied and removed under the hidden name, held open and locked (a
// clean-up of abandoned folders of that label leaves it alone while this runs, and takes
// what a crash left). Anything else at the name is left alone (EEXIST), and so is a
// folder swapped in during the rename (renamed back); nothing there is success. A
// failing flush renames the folder back and returns its error.
Result<void> remove_published_dir_at(const os::File& parent, const fs::path& parent_path,
                                     const fs::path& name, const struct stat& made,
                                     std::string_view label);

// The folder that holds path's name: its parent, or "." for a bare relative name.
fs::path parent_folder(const fs::path& path);

// The error of a create-only step whose name is taken.
bool is_name_taken(const KvrError& error);

// Renames every entry of from into to, in file-name byte order; stops at the first
// failing rename (earlier entries stay moved). to must exist; from is left in place.
Result<void> move_dir_contents(const fs::path& from, const fs::path& to);

// Removes each folder in list order when it is empty; every error is ignored.
void remove_empty_dirs(std::span<const fs::path> dirs);

// Accepts a target that is a regular file, or that is missing and whose nearest existing
// ancestor is a real folder (not a link to one).
Result<void> preflight_file_target(const fs::path& target);

}  // namespace kvr_core::fs_tx
