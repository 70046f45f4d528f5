// The POSIX file-system calls the system uses, wrapped once so that every failure is a
// KvrError of kind Io with the text "<system description> (os error N)".
//
// Test seam: fault::fail_nth(call, n, errno) makes the n-th following wrapper call of
// that kind (1 = the next one) fail with the given errno without touching the disk.
// fault::stop_at(n) kills the process (SIGKILL) just before its n-th following call that
// changes or flushes the disk, so that a crash test can inspect what a killed process
// leaves.
// fault::record_calls(true) keeps every call in order with its paths (durability-order
// tests). Counting is process-wide; fault::reset() clears every pending fault.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/result.hpp"

namespace kvr_core::os {

namespace fs = std::filesystem;

enum class Call {
  Open,
  Read,
  Write,
  Fsync,
  Close,
  Mkdir,
  Chmod,
  Rename,
  Link,
  Unlink,
  Rmdir,
  Stat,
  Lstat,
  ReadDir,
  Realpath,
  RemoveAll,
  RenameNoReplace,
  FsyncPath,
  Count_  // number of kinds
};

namespace fault {
void fail_nth(Call call, int n, int os_code);
void reset();
// Calls of this kind made since the last reset (lets a sweep find every position).
std::uint64_t calls_made(Call call);
// Kills the process (SIGKILL) just before its n-th stop point from now (n >= 1). Stop
// points are the calls that change the disk (creating, truncating or writing a file,
// every mkdir, chmod, rename, link, unlink and rmdir, each unlink and rmdir inside a
// removal walk included) and the flushes, so that a sweep also sees a name given but not
// yet flushed, and a tree half removed.
void stop_at(std::uint64_t n);
// Stop points passed since the last reset.
std::uint64_t stop_points();

struct CallRecord {
  Call call;
  std::string path;  // the file of a descriptor call (write, fsync, close) as opened
  std::string to;    // the second path of rename and link
};
// record_calls(true) clears the record and keeps every later wrapper call in it, in
// order; record_calls(false) stops. recorded_calls() is a copy of what was kept.
void record_calls(bool on);
std::vector<CallRecord> recorded_calls();
// Makes every following call of that kind fail with os_code until reset(), as a file
// system that never supports the call would (e.g. RenameNoReplace with EINVAL).
void refuse_always(Call call, int os_code);
}  // namespace fault

// An open file descriptor, closed on destruction (errors of that close are ignored;
// call close() to see them).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  Result<void> close();

 private:
  int fd_ = -1;
};

Result<File> open(const fs::path& path, int flags, mode_t mode = 0);
Result<std::string> read_all(const File& file);
// One read(2) of at most size bytes into buffer; 0 means end of file.
Result<std::size_t> read_some(const File& file, char* buffer, std::size_t size);
Result<void> write_all(const File& file, std::string_view bytes);
Result<void> fsync(const File& file);  // full flush to stable storage
// Opens path read-only (following links) and flushes it: for a folder, its entries
// (names created, renamed or removed in it); for a file, its content and mode. One
// FsyncPath call.
Result<void> fsync_path(const fs::path& path);
Result<void> mkdir(const fs::path& path, mode_t mode);
// Creates path and every missing ancestor (existing folders are fine).
Result<void> mkdir_all(const fs::path& path, mode_t mode = 0777);
Result<void> chmod(const fs::path& path, mode_t mode);
Result<void> rename(const fs::path& from, const fs::path& to);
// Create-only rename (renameat2 with RENAME_NOREPLACE): EEXIST when `to` exists. A file
// system without the flag answers EINVAL or ENOSYS (see is_unsupported).
Result<void> rename_noreplace(const fs::path& from, const fs::path& to);
// The error of a call the file system does not support (EINVAL, ENOSYS, EOPNOTSUPP).
bool is_unsupported(const KvrError& error);
Result<void> link(const fs::path& from, const fs::path& to);
Result<void> unlink(const fs::path& path);
Result<void> rmdir(const fs::path& path);
Result<struct stat> stat(const fs::path& path);
Result<struct stat> lstat(const fs::path& path);
// Status of an open file (counted as a Stat call).
Result<struct stat> fstat(const File& file);
// Entry names of a folder ("." and ".." left out), sorted byte-wise.
Result<std::vector<std::string>> list_dir(const fs::path& path);
Result<fs::path> realpath(const fs::path& path);
// Removes a file, a link or a folder with everything in it; never follows links.
// Nothing at the path is success. One RemoveAll call, then one Unlink or Rmdir call per
// entry removed. The walk keeps the chain of folders it opened and never climbs by "..":
// a folder moved out of the tree midway takes nothing of its new surroundings with it.
// Out of descriptors, it needs no more than two of its own (see remove_all_at).
Result<void> remove_all(const fs::path& path);

// Whole-file read of a regular file (open + fstat + read_all). The open does not block
// (a FIFO cannot stall it); a folder fails with EISDIR, any other non-regular file with
// the Io error "not a regular file".
Result<std::string> read_file(const fs::path& path);
// The open + fstat part of read_file: a regular file opened for reading, or the same
// errors as read_file.
Result<File> open_regular_for_read(const fs::path& path);
// The rest of an open file, refused (file_too_large) as soon as more than `limit` bytes
// have been read, whatever its status said: a file that grows or is swapped after it was
// checked is still read only up to the limit. `size_hint` (the status's size) sizes the
// first buffer, never above the limit. One Read call.
Result<std::string> read_up_to(const File& file, std::uint64_t limit, std::uint64_t size_hint);
// The refusal of a file larger than its limit: "file is larger than {limit} bytes".
KvrError file_too_large(std::uint64_t limit);
// Opens the entry `name` of the folder `at` for reading: no link followed at the last
// step (ELOOP), never waiting on a FIFO (O_NONBLOCK), never taking a terminal; any kind of file is
// opened, so that the caller judges the kind from the status of what it opened. One Open call.
Result<File> open_no_follow_at(const File& at, const fs::path& name);

// True when lstat finds something at the path (a dangling link counts).
bool exists_no_follow(const fs::path& path);

// ---- Walking a tree by folder descriptor ----
// `at` is an open folder, or none for the current folder; `name` is relative to it. No
// call follows a link at the last step of `name`.

// One entry of a folder listing; `type` is the listing's DT_* value (DT_UNKNOWN where
// the file system does not give one).
struct DirEntry {
  std::string name;
  unsigned char type;
};
// What a listed entry is; a link is Other, never what it points to.
enum class EntryKind { File, Folder, Other };
// Opens a folder for listing and for opening what is inside it. One Open call.
Result<File> open_dir_at(const File* at, const fs::path& name);
// Entries of a folder just opened ("." and ".." left out), sorted byte-wise by name.
// One ReadDir call.
Result<std::vector<DirEntry>> list_dir_at(const File& dir);
// The kind of an entry listed from `dir`: the listing's type, or where it gives none the
// entry's own status (one Lstat call).
Result<EntryKind> kind_of(const File& dir, const DirEntry& entry);
// The open + fstat part of read_file, relative to a folder: the same errors, and a
// link at the last step refused (ELOOP). One Open and one Stat call.
Result<File> open_regular_at(const File& at, const fs::path& name);
// fsync_path for the entry `name` of the folder `at`, or for `at` itself when `name` is
// empty; `path` is the entry's full path, kept in the call record. One FsyncPath call.
Result<void> fsync_at(const File& at, const fs::path& name, const fs::path& path);

// ---- Changing a tree by folder descriptor ----
// What a call made, it reaches again through the folder it holds open, so a folder of the
// path swapped for a link in between cannot redirect it. `shown` is the entry's full path,
// kept in the call record only. No call follows a link at the last step of `name`.

// Creates the folder `name` in `dir`. One Mkdir call.
Result<void> mkdir_at(const File& dir, const fs::path& name, mode_t mode, const fs::path& shown);
// Opens (or with O_CREAT creates) the file `name` in `dir`. One Open call.
Result<File> open_at(const File& dir, const fs::path& name, int flags, mode_t mode,
                     const fs::path& shown);
// rename_noreplace / rename between two open folders. One RenameNoReplace / Rename call.
Result<void> rename_noreplace_at(const File& from_dir, const fs::path& from_name,
                                 const File& to_dir, const fs::path& to_name,
                                 const fs::path& shown_from, const fs::path& shown_to);
Result<void> rename_at(const File& from_dir, const fs::path& from_name, const File& to_dir,
                       const fs::path& to_name, const fs::path& shown_from,
                       const fs::path& shown_to);
// Gives the file `from_name` of `from_dir` the further name `to_name` of `to_dir` (a hard
// link; EEXIST when taken), not following a link at `from_name`. One Link call.
Result<void> link_at(const File& from_dir, const fs::path& from_name, const File& to_dir,
                     const fs::path& to_name, const fs::path& shown_from, const fs::path& shown_to);
// Removes the entry `name` of `dir`, not a folder, when it is still the file `expected`
// (EEXIST otherwise); with no `expected`, whatever file stands there. One Unlink call.
Result<void> unlink_at(const File& dir, const fs::path& name, const struct stat* expected,
                       const fs::path& shown);
// Status of the entry `name` of `dir`, not following a link. One Lstat call.
Result<struct stat> lstat_at(const File& dir, const fs::path& name);
// Status of what the entry `name` of `dir` leads to, following links. One Stat call.
Result<struct stat> stat_at(const File& dir, const fs::path& name);
// Removes the entry `name` of `dir` with everything in it (links unlinked, never
// followed) when it is still the file (device and inode) `expected`; anything else at the
// name is left alone (EEXIST). Nothing there is success. The folder emptied is the one
// checked: `opened` when given (that folder, held by the caller), else the name opened
// here and judged by the status of what was opened, never reopened by name. Below it the
// walk keeps the chain of folders it went down and comes back along it, never by "..";
// where a folder's name no longer leads to the folder emptied, that folder stays. While
// descriptors last every folder of the chain stays open; out of them, the walk lets go of
// the middle ones and reopens each later from the one above while it is still the same
// device and inode (else it stops and leaves the rest), so it needs at most two of its
// own; an empty folder it finds no descriptor to open goes by rmdir. One RemoveAll call (not a stop
// point), then one Unlink or Rmdir call (stop points) per entry removed.
Result<void> remove_all_at(const File& dir, const fs::path& name, const struct stat& expected,
                           const fs::path& shown, const File* opened = nullptr);
// Removes the empty folder `name` of `dir` when it is still `expected` (EEXIST otherwise).
// One Rmdir call.
Result<void> rmdir_at(const File& dir, const fs::path& name, const struct stat& expected,
                      const fs::path& shown);
// Whether two statuses are of one file (same device and inode).
bool same_file(const struct stat& a, const struct stat& b);

// An exclusive advisory lock (flock) on an open file or folder, without waiting: true
// when taken, false when another open file holds it. It lasts until the descriptor is
// closed; a process that dies lets it go. Not a fault-seam call.
Result<bool> try_lock(const File& file);

std::uint32_t process_id();

// A hint for a large buffer about to be written whole: its whole 2 MiB pages are served
// as huge pages, so it is faulted in hundreds of times fewer (each fault of a fresh page
// costs more than writing it). Without effect where the system keeps to small pages, and
// for buffers under 4 MiB.
// It assumes: huge pages of 2 MiB (x86-64, arm64 with 4 KiB pages); that the buffer is
// written whole soon, since a huge page is backed whole at its first touch; and that
// no other live allocation shares the pages advised, since only whole 2 MiB pages inside
// the buffer are. The advice stays with those pages after the buffer is freed (the heap
// may reuse them as huge pages), which is harmless.
void prefer_huge_pages(const void* data, std::size_t size);

}  // namespace kvr_core::os
