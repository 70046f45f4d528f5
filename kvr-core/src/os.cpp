#include "kvr_core/os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>

namespace kvr_core::os {

// ---- Fault seam ------------------------------------------------------------------------
// Each kind keeps a running call number and at most one pending fault (the call number
// that must fail). Calls are always counted with a relaxed increment; the pending fault,
// the stop point and the record are only looked at while something is armed, so
// ordinary runs pay one atomic add and one load.
namespace {

struct FaultSlot {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> fail_at{0};  // 0 = no pending fault
  std::atomic<int> code{0};
  std::atomic<int> always{0};  // 0 = no standing refusal
};

std::atomic<bool> g_armed{false};
std::array<FaultSlot, static_cast<std::size_t>(Call::Count_)> g_slots;
std::atomic<std::uint64_t> g_stop_points{0};
std::atomic<std::uint64_t> g_stop_at{0};  // 0 = never stop
std::atomic<bool> g_recording{false};

struct Recorder {
  std::mutex mutex;
  std::vector<fault::CallRecord> calls;
  std::map<int, std::string> open_paths;  // descriptor -> path it was opened with
};
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

FaultSlot& slot(Call call) { return g_slots[static_cast<std::size_t>(call)]; }

// Whether a call of this kind is a stop point: it changes what is on disk (Open decides
// by its flags) or flushes it.
constexpr bool is_stop_point(Call call) {
  switch (call) {
    case Call::Write:
    case Call::Mkdir:
    case Call::Chmod:
    case Call::Rename:
    case Call::Link:
    case Call::Unlink:
    case Call::Rmdir:
    case Call::RenameNoReplace:
    case Call::Fsync:
    case Call::FsyncPath: return true;
    default: return false;
  }
}

// Counts one call of the kind; returns the errno to fail with, or 0 to go ahead.
int injected_fault(Call call, bool stop_point = false) {
  FaultSlot& s = slot(call);
  const std::uint64_t number = s.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (stop_point) {
    const std::uint64_t point = g_stop_points.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g_armed.load(std::memory_order_acquire) &&
        g_stop_at.load(std::memory_order_acquire) == point) {
      ::raise(SIGKILL);
    }
  }
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  if (const int always = s.always.load(std::memory_order_acquire); always != 0) return always;
  std::uint64_t expected = number;
  if (s.fail_at.load(std::memory_order_acquire) == number &&
      s.fail_at.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
    return s.code.load(std::memory_order_acquire);
  }
  return 0;
}

void record(Call call, std::string path, std::string to = {}) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  const std::lock_guard lock(r.mutex);
  r.calls.push_back({call, std::move(path), std::move(to)});
}

void record_fd(Call call, int fd) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  const std::lock_guard lock(r.mutex);
  auto it = r.open_paths.find(fd);
  r.calls.push_back({call, it == r.open_paths.end() ? std::string() : it->second, {}});
  if (call == Call::Close && it != r.open_paths.end()) r.open_paths.erase(it);
}

void record_open(const fs::path& path, int fd) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  Recorder& r = recorder();
  const std::lock_guard lock(r.mutex);
  r.calls.push_back({Call::Open, path.string(), {}});
  r.open_paths[fd] = path.string();
}

}  // namespace

namespace fault {

void fail_nth(Call call, int n, int os_code) {
  if (n < 1) return;
  FaultSlot& s = slot(call);
  s.code.store(os_code, std::memory_order_release);
  s.fail_at.store(s.calls.load(std::memory_order_acquire) + static_cast<std::uint64_t>(n),
                  std::memory_order_release);
  g_armed.store(true, std::memory_order_release);
}

void stop_at(std::uint64_t n) {
  if (n < 1) return;
  g_stop_at.store(g_stop_points.load(std::memory_order_acquire) + n, std::memory_order_release);
  g_armed.store(true, std::memory_order_release);
}

std::uint64_t stop_points() { return g_stop_points.load(std::memory_order_acquire); }

void reset() {
  g_armed.store(false, std::memory_order_release);
  g_stop_at.store(0, std::memory_order_release);
  g_stop_points.store(0, std::memory_order_release);
  for (FaultSlot& s : g_slots) {
    s.fail_at.store(0, std::memory_order_release);
    s.code.store(0, std::memory_order_release);
    s.always.store(0, std::memory_order_release);
    s.calls.store(0, std::memory_order_release);
  }
}

void refuse_always(Call call, int os_code) {
  slot(call).always.store(os_code, std::memory_order_release);
  g_armed.store(true, std::memory_order_release);
}

std::uint64_t calls_made(Call call) { return slot(call).calls.load(std::memory_order_acquire); }

void record_calls(bool on) {
  Recorder& r = recorder();
  const std::lock_guard lock(r.mutex);
  r.calls.clear();
  r.open_paths.clear();
  g_recording.store(on, std::memory_order_release);
}

std::vector<CallRecord> recorded_calls() {
  Recorder& r = recorder();
  const std::lock_guard lock(r.mutex);
  return r.calls;
}

}  // namespace fault

namespace {

Unexpected<KvrError> os_fail(int code) { return fail(KvrError::io(code)); }

// Shared prologue of every wrapper: an injected fault fails the call before the disk is
// touched.
#define KVR_OS_FAULT(call)                                                         \
  do {                                                                             \
    if (int injected_ = injected_fault(call, is_stop_point(call)); injected_ != 0) \
      return os_fail(injected_);                                                   \
  } while (0)

}  // namespace

// ---- File ------------------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> File::close() {
  const int fd = release();
  record_fd(Call::Close, fd);
  KVR_OS_FAULT(Call::Close);
  if (fd < 0) return os_fail(EBADF);
  // Linux closes the descriptor even when close reports an error; never retry it.
  if (::close(fd) != 0) return os_fail(errno);
  return {};
}

namespace {

// Appends the entry names of an open folder ("." and ".." left out) in the order readdir
// gives them; returns the errno that stopped the reading, 0 at the end of the folder.
int read_entry_names(DIR* dir, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

// ---- Calls -----------------------------------------------------------------------------

Result<File> open(const fs::path& path, int flags, mode_t mode) {
  if (int injected = injected_fault(Call::Open, (flags & (O_CREAT | O_TRUNC)) != 0);
      injected != 0) {
    return os_fail(injected);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_fail(errno);
  record_open(path, fd);
  return File(fd);
}

namespace {

// Reserves a buffer for a large whole-file read, in huge pages when it is large: the
// first touch of fresh memory costs one page fault per 4 KiB page, which on virtual
// machines dominates reading a ledger of tens of MiB.
void reserve_large(std::string& out, std::size_t size) {
  out.reserve(size);
  prefer_huge_pages(out.data(), size);
}

// The rest of an open file; `size` is its size when known (a regular file), else 0.
Result<std::string> read_to_end(const File& file, off_t size) {
  std::string out;
  if (size > 0) {
    // One allocation for regular files; +1 so that the final read sees end of file.
    reserve_large(out, static_cast<std::size_t>(size) + 1);
    out.resize(static_cast<std::size_t>(size) + 1);
  } else {
    out.resize(64 * 1024);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(file.fd(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

Result<std::string> read_all(const File& file) {
  KVR_OS_FAULT(Call::Read);
  struct stat st {};
  const bool sized = ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode);
  return read_to_end(file, sized ? st.st_size : 0);
}

Result<std::size_t> read_some(const File& file, char* buffer, std::size_t size) {
  KVR_OS_FAULT(Call::Read);
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_fail(errno);
  }
}

Result<void> write_all(const File& file, std::string_view bytes) {
  record_fd(Call::Write, file.fd());
  KVR_OS_FAULT(Call::Write);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> fsync(const File& file) {
  record_fd(Call::Fsync, file.fd());
  KVR_OS_FAULT(Call::Fsync);
  if (::fsync(file.fd()) != 0) return os_fail(errno);
  return {};
}

namespace {

// openat that retries an interrupted call; the descriptor, or -1 with errno set.
int open_at(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens name (relative to dir_fd) read-only, flushes it and closes it again.
Result<void> flush_at(int dir_fd, const char* name, int flags) {
  const int fd = open_at(dir_fd, name, O_RDONLY | flags);
  if (fd < 0) return os_fail(errno);
  const int code = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (code != 0) return os_fail(code);
  return {};
}

}  // namespace

Result<void> fsync_path(const fs::path& path) {
  record(Call::FsyncPath, path.string());
  KVR_OS_FAULT(Call::FsyncPath);
  return flush_at(AT_FDCWD, path.c_str(), 0);
}

Result<void> mkdir(const fs::path& path, mode_t mode) {
  record(Call::Mkdir, path.string());
  KVR_OS_FAULT(Call::Mkdir);
  if (::mkdir(path.c_str(), mode) != 0) return os_fail(errno);
  return {};
}

Result<void> mkdir_all(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  auto made = mkdir(path, mode);
  if (made) return {};
  const auto code = made.error().os_code();
  if (code == EEXIST) {
    // Fine when a folder (or a link to one) stands there; anything else is an error.
    auto st = stat(path);
    if (!st) return fail(std::move(st).error());
    if (S_ISDIR(st->st_mode)) return {};
    return made;
  }
  if (code != ENOENT) return made;
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return made;
  KVR_TRY(mkdir_all(parent, mode));
  made = mkdir(path, mode);
  if (!made && made.error().os_code() == EEXIST) {
    auto st = stat(path);  // created by someone else in the meantime
    if (st && S_ISDIR(st->st_mode)) return {};
  }
  return made;
}

Result<void> chmod(const fs::path& path, mode_t mode) {
  record(Call::Chmod, path.string());
  KVR_OS_FAULT(Call::Chmod);
  if (::chmod(path.c_str(), mode) != 0) return os_fail(errno);
  return {};
}

Result<void> rename(const fs::path& from, const fs::path& to) {
  record(Call::Rename, from.string(), to.string());
  KVR_OS_FAULT(Call::Rename);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  record(Call::RenameNoReplace, from.string(), to.string());
  KVR_OS_FAULT(Call::RenameNoReplace);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return os_fail(errno);
  }
  return {};
}

bool is_unsupported(const KvrError& error) {
  const auto code = error.os_code();
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

Result<void> link(const fs::path& from, const fs::path& to) {
  record(Call::Link, from.string(), to.string());
  KVR_OS_FAULT(Call::Link);
  if (::link(from.c_str(), to.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<void> unlink(const fs::path& path) {
  record(Call::Unlink, path.string());
  KVR_OS_FAULT(Call::Unlink);
  if (::unlink(path.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<void> rmdir(const fs::path& path) {
  record(Call::Rmdir, path.string());
  KVR_OS_FAULT(Call::Rmdir);
  if (::rmdir(path.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<struct stat> stat(const fs::path& path) {
  KVR_OS_FAULT(Call::Stat);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_fail(errno);
  return st;
}

Result<struct stat> lstat(const fs::path& path) {
  KVR_OS_FAULT(Call::Lstat);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  return st;
}

Result<struct stat> fstat(const File& file) {
  KVR_OS_FAULT(Call::Stat);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return os_fail(errno);
  return st;
}

Result<std::vector<std::string>> list_dir(const fs::path& path) {
  KVR_OS_FAULT(Call::ReadDir);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_fail(errno);
  std::vector<std::string> names;
  const int code = read_entry_names(dir, names);
  ::closedir(dir);
  if (code != 0) return os_fail(code);
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

Result<fs::path> realpath(const fs::path& path) {
  KVR_OS_FAULT(Call::Realpath);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_fail(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

namespace {

int dir_fd_of(const File* at) { return at == nullptr ? AT_FDCWD : at->fd(); }

// Status checks shared by every open of a file that is to be read whole; its size in
// *size when asked for.
Result<File> keep_if_regular(File file, off_t* size = nullptr) {
  KVR_ASSIGN(struct stat st, fstat(file));
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(KvrError::io_custom("not a regular file"));
  if (size != nullptr) *size = st.st_size;
  return file;
}

// open_regular_for_read, telling the size its status gave.
Result<File> open_regular(const fs::path& path, off_t* size) {
  // Non-blocking open so that a FIFO without a writer cannot stall the caller; anything
  // that is not a regular file (a pipe, a device, a socket) is refused before reading.
  KVR_ASSIGN(File file, open(path, O_RDONLY | O_NONBLOCK));
  return keep_if_regular(std::move(file), size);
}

}  // namespace

Result<File> open_dir_at(const File* at, const fs::path& name) {
  KVR_OS_FAULT(Call::Open);
  const int fd = open_at(dir_fd_of(at), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return os_fail(errno);
  record_open(name, fd);
  return File(fd);
}

Result<std::vector<DirEntry>> list_dir_at(const File& dir) {
  KVR_OS_FAULT(Call::ReadDir);
  // getdents64 straight into one buffer: no DIR stream, so no extra status call.
  alignas(dirent64) char buffer[32 * 1024];
  std::vector<DirEntry> entries;
  for (;;) {
    const ssize_t got = ::getdents64(dir.fd(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<EntryKind> kind_of(const File& dir, const DirEntry& entry) {
  if (entry.type == DT_REG) return EntryKind::File;
  if (entry.type == DT_DIR) return EntryKind::Folder;
  if (entry.type != DT_UNKNOWN) return EntryKind::Other;
  KVR_OS_FAULT(Call::Lstat);
  struct stat st {};
  if (::fstatat(dir.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return os_fail(errno);
  }
  return S_ISREG(st.st_mode)   ? EntryKind::File
         : S_ISDIR(st.st_mode) ? EntryKind::Folder
                               : EntryKind::Other;
}

Result<File> open_regular_at(const File& at, const fs::path& name) {
  KVR_OS_FAULT(Call::Open);
  const int fd = open_at(at.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return os_fail(errno);
  record_open(name, fd);
  return keep_if_regular(File(fd));
}

Result<void> fsync_at(const File& at, const fs::path& name, const fs::path& path) {
  record(Call::FsyncPath, path.string());
  KVR_OS_FAULT(Call::FsyncPath);
  if (name.empty()) {
    if (::fsync(at.fd()) != 0) return os_fail(errno);
    return {};
  }
  return flush_at(at.fd(), name.c_str(), O_NOFOLLOW);
}

namespace {

// Every entry name of the open folder, read from its start ("." and ".." left out).
int names_of(int fd, std::vector<std::string>& names) {
  names.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  alignas(dirent64) char buffer[8 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  // Byte order: a removal takes the same steps every time, so a sweep's kill points are
  // the same in every run.
  std::sort(names.begin(), names.end());
  return 0;
}

// 0 when `name` in dir_fd is still the file `expected`, ENOENT when nothing is there,
// EEXIST when something else is.
int still_expected(int dir_fd, const char* name, const struct stat& expected) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return same_file(st, expected) ? 0 : EEXIST;
}

int open_folder_at(int dir_fd, const char* name) {
  return open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

// One unlink or rmdir (flags) of a removal, as a call of the fault seam of its kind:
// counted, a stop point, failed on demand. `shown()` is the entry's full path, made only
// for the call record.
template <typename Shown>
int removal_step(Call call, int dir_fd, const char* name, int flags, const Shown& shown) {
  if (g_recording.load(std::memory_order_acquire)) record(call, fs::path(shown()).string());
  if (int injected = injected_fault(call, true); injected != 0) return injected;
  return ::unlinkat(dir_fd, name, flags) == 0 ? 0 : errno;
}

// Empties a folder through descriptors. The walk keeps the chain of folders it went down
// (descriptor, name, device and inode of each) and comes back up along that chain, never
// by "..": a folder renamed away mid-walk is emptied of what it held where it went, and
// the folder it went to is never reached. Each unlink and rmdir is a call of the fault
// seam (Unlink, Rmdir: counted, a stop point, failed on demand), so that a sweep sees
// every step of a removal.
//
// Descriptors: while they last, every folder of the chain stays open. When an open runs
// out of them, the walk lets go of the folders between the top and the current one and
// later reopens each from the one above it, only while it is still the folder it let go
// (device and inode); where one is not, the walk stops there and leaves the rest. So a
// clean-up after running out of descriptors needs no more than two of its own, as the
// work that ran out had, however deep the tree.
class Emptier {
 public:
  // `top` stays the caller's; `shown` is its full path, for the call record.
  Emptier(int top, const struct stat& top_id, const fs::path& shown) : shown_(shown) {
    chain_.push_back({top, false, {}, top_id, {}});
  }
  ~Emptier() {
    for (Level& level : chain_) close_level(level);
  }
  Emptier(const Emptier&) = delete;
  Emptier& operator=(const Emptier&) = delete;

  // Removes everything below the top; returns the first error (0 for none).
  int run() {
    std::vector<std::string> names;
    for (;;) {
      if (int code = names_of(chain_.back().fd, names); code != 0) {
        note(code);
        names.clear();
      }
      if (descend_or_clear(names)) continue;
      if (chain_.size() == 1) return first_error_;
      climb();
      if (stopped_) return first_error_;
    }
  }

 private:
  struct Level {
    int fd;      // -1 while let go
    bool owned;  // opened by the walk (the top is the caller's)
    std::string name;
    struct stat id;
    std::set<std::string> stuck;  // entries that could not go
  };

  void note(int code) {
    if (first_error_ == 0) first_error_ = code;
  }
  static void close_level(Level& level) {
    if (level.owned && level.fd >= 0) ::close(level.fd);
    level.fd = -1;
  }

  // Removes every entry of the current folder that is not a folder; at the first folder
  // goes down into it (true). False once only stuck entries are left.
  bool descend_or_clear(const std::vector<std::string>& names) {
    Level& cur = chain_.back();
    for (const std::string& n : names) {
      if (cur.stuck.count(n) != 0) continue;
      struct stat st {};
      int code = 0;
      if (::fstatat(cur.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        code = errno;
      } else if (!S_ISDIR(st.st_mode)) {
        code = remove_in(cur, n, Call::Unlink, 0);
      } else if (code = descend(n); code == 0) {
        return true;
      } else if (out_of_descriptors(code)) {
        // An empty folder goes without being opened.
        code = remove_in(cur, n, Call::Rmdir, AT_REMOVEDIR);
        if (code == ENOTEMPTY || code == EEXIST) code = EMFILE;
      }
      if (code != 0 && code != ENOENT) {
        note(code);
        cur.stuck.insert(n);
      }
    }
    return false;
  }

  // Opens the folder `name` of the current one and makes it the current one.
  int descend(const std::string& name) {
    int fd = open_folder_at(chain_.back().fd, name.c_str());
    if (fd < 0 && out_of_descriptors(errno) && let_go_of_middle()) {
      fd = open_folder_at(chain_.back().fd, name.c_str());
    }
    if (fd < 0) return errno;
    struct stat id {};
    if (::fstat(fd, &id) != 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
    chain_.push_back({fd, true, name, id, {}});
    return 0;
  }

  // Closes the folders between the top and the current one; false when none was open.
  bool let_go_of_middle() {
    bool freed = false;
    for (std::size_t i = 1; i + 1 < chain_.size(); ++i) {
      freed = freed || chain_[i].fd >= 0;
      close_level(chain_[i]);
    }
    return freed;
  }

  // Leaves the current folder, now as empty as it gets, and removes it from the folder
  // above while its name there still leads to it.
  void climb() {
    Level done = std::move(chain_.back());
    chain_.pop_back();
    close_level(done);
    if (chain_.back().fd < 0) {
      if (int code = reopen_current(); code != 0) {
        note(code);
        stopped_ = true;
        return;
      }
    }
    Level& up = chain_.back();
    int code = still_expected(up.fd, done.name.c_str(), done.id);
    if (code == 0) code = remove_in(up, done.name, Call::Rmdir, AT_REMOVEDIR);
    if (code != 0 && code != ENOENT) {
      note(code);
      up.stuck.insert(done.name);
    }
  }

  // Reopens the current folder, let go earlier, from the nearest open folder above it,
  // each step only while it is the folder it was (EEXIST otherwise). Only the top and the
  // current folder stay open afterwards.
  int reopen_current() {
    std::size_t held = chain_.size() - 1;
    while (chain_[held].fd < 0) --held;
    for (std::size_t i = held + 1; i < chain_.size(); ++i) {
      const int fd = open_folder_at(chain_[i - 1].fd, chain_[i].name.c_str());
      if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
      struct stat id {};
      if (::fstat(fd, &id) != 0 || !same_file(id, chain_[i].id)) {
        ::close(fd);
        return EEXIST;
      }
      chain_[i].fd = fd;
      if (i - 1 > 0) close_level(chain_[i - 1]);
    }
    return 0;
  }

  // One unlink or rmdir of the entry `name` of `level`.
  int remove_in(const Level& level, const std::string& name, Call call, int flags) {
    return removal_step(call, level.fd, name.c_str(), flags, [&] {
      fs::path path = shown_;
      for (std::size_t i = 1; i < chain_.size() && &chain_[i - 1] != &level; ++i) {
        path /= chain_[i].name;
      }
      return path / name;
    });
  }

  fs::path shown_;
  std::vector<Level> chain_;
  int first_error_ = 0;
  bool stopped_ = false;
};

// Removes the entry `name` of the folder open at dir_fd, with everything in it, when it
// is the file `expected` (EEXIST otherwise; ENOENT for nothing there). A folder is
// emptied through the descriptor that was checked: `opened` when the caller holds it
// (-1: opened here and checked by its own status), so a folder swapped in at the name
// after the check is never the one emptied.
int remove_entry_at(int dir_fd, const char* name, const struct stat& expected, int opened,
                    const fs::path& shown) {
  const auto shown_path = [&] { return shown; };
  int fd = opened;
  struct stat id {};
  if (fd < 0) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!same_file(st, expected)) return EEXIST;
    if (!S_ISDIR(st.st_mode)) return removal_step(Call::Unlink, dir_fd, name, 0, shown_path);
    fd = open_folder_at(dir_fd, name);
    if (fd < 0 && out_of_descriptors(errno)) {
      // An empty folder goes without being opened.
      const int code = removal_step(Call::Rmdir, dir_fd, name, AT_REMOVEDIR, shown_path);
      return code == ENOTEMPTY || code == EEXIST ? EMFILE : code;
    }
    if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
  }
  int code = ::fstat(fd, &id) == 0 ? (same_file(id, expected) ? 0 : EEXIST) : errno;
  if (code == 0) code = Emptier(fd, id, shown).run();
  if (fd != opened) ::close(fd);
  if (code != 0) return code;
  // The folder itself goes while its name still leads to it.
  code = still_expected(dir_fd, name, expected);
  if (code != 0) return code;
  return removal_step(Call::Rmdir, dir_fd, name, AT_REMOVEDIR, shown_path);
}

}  // namespace

Result<void> remove_all(const fs::path& path) {
  record(Call::RemoveAll, path.string());
  KVR_OS_FAULT(Call::RemoveAll);
  if (path.empty()) return os_fail(ENOENT);
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return os_fail(EINVAL);
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno == ENOENT ? Result<void>() : os_fail(errno);
  struct stat st {};
  int code = ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  if (code == 0) code = remove_entry_at(parent_fd, name.c_str(), st, -1, path);
  ::close(parent_fd);
  if (code == ENOENT) code = 0;  // nothing there is nothing to remove
  if (code != 0) return os_fail(code);
  return {};
}

Result<File> open_regular_for_read(const fs::path& path) { return open_regular(path, nullptr); }

Result<void> mkdir_at(const File& dir, const fs::path& name, mode_t mode, const fs::path& shown) {
  record(Call::Mkdir, shown.string());
  KVR_OS_FAULT(Call::Mkdir);
  if (::mkdirat(dir.fd(), name.c_str(), mode) != 0) return os_fail(errno);
  return {};
}

Result<File> open_at(const File& dir, const fs::path& name, int flags, mode_t mode,
                     const fs::path& shown) {
  if (int injected = injected_fault(Call::Open, (flags & (O_CREAT | O_TRUNC)) != 0);
      injected != 0) {
    return os_fail(injected);
  }
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_fail(errno);
  record_open(shown, fd);
  return File(fd);
}

Result<void> rename_noreplace_at(const File& from_dir, const fs::path& from_name,
                                 const File& to_dir, const fs::path& to_name,
                                 const fs::path& shown_from, const fs::path& shown_to) {
  record(Call::RenameNoReplace, shown_from.string(), shown_to.string());
  KVR_OS_FAULT(Call::RenameNoReplace);
  if (::renameat2(from_dir.fd(), from_name.c_str(), to_dir.fd(), to_name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return os_fail(errno);
  }
  return {};
}

Result<void> rename_at(const File& from_dir, const fs::path& from_name, const File& to_dir,
                       const fs::path& to_name, const fs::path& shown_from,
                       const fs::path& shown_to) {
  record(Call::Rename, shown_from.string(), shown_to.string());
  KVR_OS_FAULT(Call::Rename);
  if (::renameat(from_dir.fd(), from_name.c_str(), to_dir.fd(), to_name.c_str()) != 0) {
    return os_fail(errno);
  }
  return {};
}

Result<struct stat> lstat_at(const File& dir, const fs::path& name) {
  KVR_OS_FAULT(Call::Lstat);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
  return st;
}

Result<struct stat> stat_at(const File& dir, const fs::path& name) {
  KVR_OS_FAULT(Call::Stat);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0) return os_fail(errno);
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<void> remove_all_at(const File& dir, const fs::path& name, const struct stat& expected,
                           const fs::path& shown, const File* opened) {
  record(Call::RemoveAll, shown.string());
  KVR_OS_FAULT(Call::RemoveAll);
  int code = remove_entry_at(dir.fd(), name.c_str(), expected, opened ? opened->fd() : -1, shown);
  if (code == ENOENT) return {};  // nothing there is nothing to remove
  if (code != 0) return os_fail(code);
  return {};
}

Result<void> link_at(const File& from_dir, const fs::path& from_name, const File& to_dir,
                     const fs::path& to_name, const fs::path& shown_from,
                     const fs::path& shown_to) {
  record(Call::Link, shown_from.string(), shown_to.string());
  KVR_OS_FAULT(Call::Link);
  if (::linkat(from_dir.fd(), from_name.c_str(), to_dir.fd(), to_name.c_str(), 0) != 0) {
    return os_fail(errno);
  }
  return {};
}

Result<void> unlink_at(const File& dir, const fs::path& name, const struct stat* expected,
                       const fs::path& shown) {
  record(Call::Unlink, shown.string());
  KVR_OS_FAULT(Call::Unlink);
  if (expected != nullptr) {
    if (int code = still_expected(dir.fd(), name.c_str(), *expected); code != 0) {
      return os_fail(code);
    }
  }
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return os_fail(errno);
  return {};
}

Result<void> rmdir_at(const File& dir, const fs::path& name, const struct stat& expected,
                      const fs::path& shown) {
  record(Call::Rmdir, shown.string());
  KVR_OS_FAULT(Call::Rmdir);
  if (int code = still_expected(dir.fd(), name.c_str(), expected); code != 0) {
    return os_fail(code);
  }
  if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0) return os_fail(errno);
  return {};
}

Result<bool> try_lock(const File& file) {
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_fail(errno);
  }
}

Result<std::string> read_file(const fs::path& path) {
  off_t size = 0;
  KVR_ASSIGN(File file, open_regular(path, &size));
  KVR_OS_FAULT(Call::Read);  // the status just taken sizes the buffer: no second fstat
  return read_to_end(file, size);
}

KvrError file_too_large(std::uint64_t limit) {
  return KvrError::io_custom("file is larger than " + std::to_string(limit) + " bytes");
}

Result<std::string> read_up_to(const File& file, std::uint64_t limit, std::uint64_t size_hint) {
  KVR_OS_FAULT(Call::Read);
  std::string out;
  {
    // Room for the whole file and one byte more, so that the read that finds the end (or
    // the byte past the limit) needs no second buffer.
    const std::uint64_t most = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
    const std::uint64_t first = std::min(size_hint, most - 1) + 1;
    reserve_large(out, static_cast<std::size_t>(std::max<std::uint64_t>(first, 4096)));
    out.resize(out.capacity());
    std::size_t used = 0;
    for (;;) {
      if (used == out.size()) {
        const std::uint64_t grown = std::min<std::uint64_t>(std::uint64_t{out.size()} * 2, most);
        out.resize(static_cast<std::size_t>(std::max<std::uint64_t>(grown, used + 1)));
      }
      const ssize_t n = ::read(file.fd(), out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used > limit) return fail(file_too_large(limit));
    }
    out.resize(used);
  }
  return out;
}

Result<File> open_no_follow_at(const File& at, const fs::path& name) {
  KVR_OS_FAULT(Call::Open);
  const int fd = open_at(at.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return os_fail(errno);
  record_open(name, fd);
  return File(fd);
}

bool exists_no_follow(const fs::path& path) { return lstat(path).has_value(); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

void prefer_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
  if (size < (4u << 20)) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kvr_core::os
