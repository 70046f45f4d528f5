#include "kvr_core/fs_tx.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kvr_core/os.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::fs_tx {

std::atomic<std::uint64_t> UNIQUE_COUNTER{1};

namespace {

std::uint64_t next_counter() { return UNIQUE_COUNTER.fetch_add(1, std::memory_order_seq_cst); }

fs::path candidate(const fs::path& parent, std::string_view label) {
  return parent / hidden_name(label, os::process_id(), next_counter());
}

}  // namespace

fs::path parent_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string hidden_name(std::string_view label, std::uint32_t pid, std::uint64_t counter) {
  std::string name = ".";
  name += label;
  name += '-';
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(counter);
  return name;
}

Result<fs::path> unused_path(const fs::path& parent, std::string_view label) {
  for (int i = 0; i < TRY_LIMIT; ++i) {
    fs::path path = candidate(parent, label);
    if (!os::stat(path)) return path;
  }
  return fail(KvrError::message("could not allocate a private transaction path under " +
                                text::display_path(parent)));
}

Result<fs::path> create_unique_dir(const fs::path& parent, std::string_view label) {
  KVR_TRY(os::mkdir_all(parent, 0777));
  for (int i = 0; i < TRY_LIMIT; ++i) {
    fs::path path = candidate(parent, label);
    auto made = os::mkdir(path, 0777);
    if (made) return path;
    if (made.error().os_code() != EEXIST) return fail(std::move(made).error());
  }
  return fail(KvrError::message("could not allocate a private staging directory under " +
                                text::display_path(parent)));
}

Result<LockedDir> create_locked_dir_at(const os::File& parent, const fs::path& parent_path,
                                       std::string_view label) {
  for (int i = 0; i < TRY_LIMIT; ++i) {
    const std::string name = hidden_name(label, os::process_id(), next_counter());
    const fs::path shown = parent_path / name;
    if (auto made = os::mkdir_at(parent, name, 0777, shown); !made) {
      if (made.error().os_code() == EEXIST) continue;
      return fail(std::move(made).error());
    }
    auto opened = os::open_dir_at(&parent, name);
    if (!opened && opened.error().is_not_found()) continue;
    Result<struct stat> st = opened ? os::fstat(*opened) : fail(std::move(opened).error());
    std::optional<struct stat> made;
    if (st) {
      made = *st;
      // A clean-up in another process may take the lock first and remove the folder in
      // the moment before ours: then the name no longer leads here, and the next one is
      // tried.
      if (auto locked = os::try_lock(*opened); locked && !*locked) continue;
      auto now = os::lstat_at(parent, name);
      if (now && !os::same_file(*now, *st)) continue;
      if (now) return LockedDir{std::move(opened).value(), name, *st};
      st = fail(std::move(now).error());
    }
    // Removed again, only while the name still leads to the folder made (and rmdir takes
    // it only empty).
    if (made) {
      (void)os::rmdir_at(parent, name, *made, shown);
    } else if (auto left = os::lstat_at(parent, name)) {
      (void)os::rmdir_at(parent, name, *left, shown);
    }
    if (st.error().is_not_found()) continue;
    return fail(std::move(st).error());
  }
  return fail(KvrError::message("could not allocate a private staging directory under " +
                                text::display_path(parent_path)));
}

bool is_hidden_name_of(std::string_view name, std::string_view label) {
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (name.size() < label.size() + 2 || name[0] != '.' || name.substr(1, label.size()) != label ||
      name[label.size() + 1] != '-')
    return false;
  const std::string_view numbers = name.substr(label.size() + 2);
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && digits(numbers.substr(0, dash)) &&
         digits(numbers.substr(dash + 1));
}

std::optional<LockedDir> abandoned_dir_at(const os::File& parent, const std::string& name,
                                          std::string_view label) {
  if (!is_hidden_name_of(name, label)) return std::nullopt;
  auto dir = os::open_dir_at(&parent, name);
  if (!dir) return std::nullopt;
  auto locked = os::try_lock(*dir);
  if (!locked || !*locked) return std::nullopt;  // in use, or no way to tell
  auto st = os::fstat(*dir);
  if (!st) return std::nullopt;
  return LockedDir{std::move(dir).value(), name, *st};
}

namespace {

KvrError non_regular_target(const fs::path& target) {
  return KvrError::message("refusing non-regular marketplace path: " + text::display_path(target));
}

KvrError non_directory_ancestor(const fs::path& ancestor) {
  return KvrError::message("refusing marketplace path below a non-directory ancestor: " +
                           text::display_path(ancestor));
}

}  // namespace

Result<void> preflight_file_target(const fs::path& target) {
  auto st = os::lstat(target);
  if (st) {
    if (S_ISREG(st->st_mode)) return {};
    return fail(non_regular_target(target));
  }
  // Below a regular file the system answers "not a directory": that is the case of the
  // non-directory ancestor, which the walk names.
  const auto absent = [](const KvrError& e) { return e.is_not_found() || e.os_code() == ENOTDIR; };
  if (!absent(st.error())) return fail(std::move(st).error());

  for (fs::path ancestor = target.parent_path(); !ancestor.empty();
       ancestor = ancestor.parent_path()) {
    auto ast = os::lstat(ancestor);
    if (ast) {
      if (S_ISDIR(ast->st_mode)) return {};
      return fail(non_directory_ancestor(ancestor));
    }
    if (!absent(ast.error())) return fail(std::move(ast).error());
    if (ancestor == ancestor.root_path()) break;
  }
  return {};
}

Result<bool> preflight_file_target_at(const os::File& root, const fs::path& root_path,
                                      const fs::path& relative) {
  const os::File* dir = &root;
  os::File held;
  fs::path shown = root_path;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    shown /= *it;
    auto st = os::lstat_at(*dir, *it);
    if (!st) {
      if (st.error().is_not_found()) return false;
      return fail(std::move(st).error());
    }
    if (std::next(it) == relative.end()) {
      if (S_ISREG(st->st_mode)) return true;
      return fail(non_regular_target(shown));
    }
    if (!S_ISDIR(st->st_mode)) return fail(non_directory_ancestor(shown));
    KVR_ASSIGN(os::File next, os::open_dir_at(dir, *it));
    held = std::move(next);
    dir = &held;
  }
  return false;
}

void NewFileAt::remove_made_dirs() {
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
    (void)os::rmdir_at(folders_[it->parent], it->name, it->made, it->shown);
  }
  made_dirs_.clear();
}

Result<void> NewFileAt::rollback() {
  Result<void> removed;
  if (made_) {
    removed = os::unlink_at(folders_.back(), name_, &*made_, shown_);
    // Nothing there, or someone else's file: nothing of ours to delete.
    if (!removed && (removed.error().is_not_found() || removed.error().os_code() == EEXIST)) {
      removed = {};
    }
    made_.reset();
  }
  remove_made_dirs();
  return removed;
}

Result<NewFileAt> install_new_file_at(const os::File& root, const fs::path& root_path,
                                      const fs::path& relative, std::string_view content) {
  NewFileAt install;
  install.shown_ = root_path / relative;
  install.name_ = relative.filename().string();
  const auto undone = [&](KvrError error) -> Result<NewFileAt> {
    install.remove_made_dirs();
    return fail(std::move(error));
  };
  KVR_ASSIGN(os::File top, os::open_dir_at(&root, "."));
  install.folders_.push_back(std::move(top));

  fs::path folder_shown = root_path;
  for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
    const std::string name = it->string();
    folder_shown /= name;
    const std::size_t parent = install.folders_.size() - 1;
    auto made = os::mkdir_at(install.folders_[parent], name, 0777, folder_shown);
    if (!made && made.error().os_code() != EEXIST) return undone(std::move(made).error());
    auto opened = os::open_dir_at(&install.folders_[parent], name);
    if (made) {
      Result<struct stat> st = opened ? os::fstat(*opened) : fail(opened.error());
      // Made but not opened: removed by name, which rmdir takes only empty.
      if (!st) st = os::lstat_at(install.folders_[parent], name);
      if (!st) return undone(std::move(st).error());
      install.made_dirs_.push_back({parent, name, *st, folder_shown});
    }
    if (!opened) return undone(std::move(opened).error());
    install.folders_.push_back(std::move(opened).value());
  }

  const os::File& folder = install.folders_.back();
  std::string temp;
  os::File file;
  for (int i = 0;; ++i) {
    if (i == TRY_LIMIT) {
      return undone(KvrError::message("could not allocate a private temporary file under " +
                                      text::display_path(folder_shown)));
    }
    temp = hidden_name("kvr-write", os::process_id(), next_counter());
    auto opened = os::open_at(folder, temp, O_WRONLY | O_CREAT | O_EXCL, 0666, folder_shown / temp);
    if (opened) {
      file = std::move(opened).value();
      break;
    }
    if (opened.error().os_code() != EEXIST) return undone(std::move(opened).error());
  }
  const fs::path temp_shown = folder_shown / temp;
  auto made = os::fstat(file);
  Result<void> written = made ? os::write_all(file, content) : fail(made.error());
  if (written) written = os::fsync(file);
  if (written) written = file.close();
  if (written) {
    written =
        os::rename_noreplace_at(folder, temp, folder, install.name_, temp_shown, install.shown_);
    // A hard link refuses an existing name just as well; the temporary name then goes.
    if (!written && os::is_unsupported(written.error())) {
      written = os::link_at(folder, temp, folder, install.name_, temp_shown, install.shown_);
      if (written) (void)os::unlink_at(folder, temp, &*made, temp_shown);
    }
  }
  if (!written) {
    (void)os::unlink_at(folder, temp, made ? &*made : nullptr, temp_shown);
    return undone(std::move(written).error());
  }
  install.made_ = *made;

  // The folders that received a name: the file's, then the parent of each folder made,
  // deepest first.
  Result<void> flushed = os::fsync_at(folder, {}, folder_shown);
  for (auto it = install.made_dirs_.rbegin(); flushed && it != install.made_dirs_.rend(); ++it) {
    flushed = os::fsync_at(install.folders_[it->parent], {}, parent_folder(it->shown));
  }
  if (!flushed) {
    (void)install.rollback();
    return fail(std::move(flushed).error());
  }
  return install;
}

void remove_empty_dirs(std::span<const fs::path> dirs) {
  for (const fs::path& dir : dirs) (void)os::rmdir(dir);
}

// The first steps of install_file: preflight, the missing folders (recorded, then
// created), and the content written and flushed under a fresh hidden name beside the
// target. Returns that name; every failure undoes what it did.
Result<fs::path> FileInstall::write_temporary(std::string_view content) {
  const fs::path& target = target_;
  if (target.empty() || target == target.root_path()) {
    return fail(KvrError::message("file has no parent: " + text::display_path(target)));
  }
  KVR_TRY(preflight_file_target(target));

  const fs::path parent = parent_folder(target);
  for (fs::path dir = target.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (os::stat(dir)) break;
    created_dirs_.push_back(dir);
    if (dir == dir.root_path()) break;
  }
  const auto undo_dirs = [&] { remove_empty_dirs(created_dirs_); };

  if (auto made = os::mkdir_all(parent, 0777); !made) {
    undo_dirs();
    return fail(std::move(made).error());
  }

  fs::path temp;
  os::File file;
  for (int i = 0;; ++i) {
    if (i == TRY_LIMIT) {
      undo_dirs();
      return fail(KvrError::message("could not allocate a private temporary file under " +
                                    text::display_path(parent)));
    }
    temp = candidate(parent, "kvr-write");
    auto opened = os::open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (opened) {
      file = std::move(opened).value();
      break;
    }
    if (opened.error().os_code() != EEXIST) {
      undo_dirs();
      return fail(std::move(opened).error());
    }
  }

  auto written = os::write_all(file, content);
  if (written) written = os::fsync(file);
  if (written) written = file.close();
  if (!written) {
    (void)os::unlink(temp);
    undo_dirs();
    return fail(std::move(written).error());
  }
  return temp;
}

namespace {

// Flushes the folders that received a name for install: the target's folder, then the
// parent of each folder created on the way (deepest first).
Result<void> flush_receiving_folders(const FileInstall& install) {
  KVR_TRY(os::fsync_path(parent_folder(install.target())));
  for (const fs::path& dir : install.created_dirs()) KVR_TRY(os::fsync_path(parent_folder(dir)));
  return {};
}

// A finished installation whose folders cannot be flushed is not done: undo it.
Result<FileInstall> flushed_or_undone(FileInstall install) {
  if (auto flushed = flush_receiving_folders(install); !flushed) {
    (void)std::move(install).rollback();
    return fail(std::move(flushed).error());
  }
  return install;
}

}  // namespace

Result<FileInstall> install_file(const fs::path& target, std::string_view content) {
  FileInstall install;
  install.target_ = target;
  KVR_ASSIGN(const fs::path temp, install.write_temporary(content));
  const fs::path parent = parent_folder(target);
  const auto undo_temp = [&] {
    (void)os::unlink(temp);
    remove_empty_dirs(install.created_dirs_);
  };

  // A status that cannot be read for another reason than absence must not be taken for
  // "nothing there": the rename below would then replace the file without a backup.
  std::optional<mode_t> previous_mode;
  if (auto st = os::stat(target); st) {
    previous_mode = st->st_mode & 07777;
  } else if (!st.error().is_not_found()) {
    undo_temp();
    return fail(std::move(st).error());
  }

  if (previous_mode) {
    auto backup = unused_path(parent, "kvr-backup");
    if (backup) {
      if (auto moved = os::rename(target, *backup); !moved) backup = fail(std::move(moved).error());
    }
    if (!backup) {
      undo_temp();
      return fail(std::move(backup).error());
    }
    install.backup_ = std::move(backup).value();
  }

  if (auto placed = os::rename(temp, target); !placed) {
    if (install.backup_) (void)os::rename(*install.backup_, target);
    undo_temp();
    return fail(std::move(placed).error());
  }

  if (previous_mode) {
    if (auto moded = os::chmod(target, *previous_mode); !moded) {
      (void)std::move(install).rollback();
      return fail(std::move(moded).error());
    }
  }
  return flushed_or_undone(std::move(install));
}

Result<void> rename_file_create_only(const fs::path& from, const fs::path& to) {
  auto renamed = os::rename_noreplace(from, to);
  if (renamed || !os::is_unsupported(renamed.error())) return renamed;
  // A hard link refuses an existing name just as well; the temporary name then goes.
  KVR_TRY(os::link(from, to));
  (void)os::unlink(from);
  return {};
}

bool is_name_taken(const KvrError& error) {
  return error.os_code() == EEXIST || error.os_code() == ENOTEMPTY;
}

namespace {

// Flushes every regular file and folder below the open folder `dir` at `path`, each
// folder after what it holds and `dir` last; links are not followed. Each entry is reached
// through its folder's descriptor, and a folder is flushed through the descriptor it was
// listed by.
Result<void> sync_open_tree(const os::File& dir, const fs::path& path) {
  KVR_ASSIGN(const auto entries, os::list_dir_at(dir));
  for (const os::DirEntry& entry : entries) {
    const fs::path entry_path = path / entry.name;
    KVR_ASSIGN(const os::EntryKind kind, os::kind_of(dir, entry));
    if (kind == os::EntryKind::Folder) {
      KVR_ASSIGN(const os::File sub, os::open_dir_at(&dir, entry.name));
      KVR_TRY(sync_open_tree(sub, entry_path));
    } else if (kind == os::EntryKind::File) {
      KVR_TRY(os::fsync_at(dir, entry.name, entry_path));
    }
  }
  return os::fsync_at(dir, {}, path);
}

// The create-only rename where the file system refuses RENAME_NOREPLACE: a plain rename
// of the complete folder is just as atomic, and it fails onto a folder that holds
// anything (ENOTEMPTY, EEXIST), a file or a link (ENOTDIR). Only an empty folder would be
// replaced, so the name is checked absent right before; what could still be replaced is
// an empty folder made in that moment, which holds nothing to lose.
Result<void> rename_dir_checked_at(const os::File& from, const fs::path& from_name,
                                   const os::File& to, const fs::path& to_name,
                                   const fs::path& shown_from, const fs::path& shown_to) {
  const auto taken = [&] { return fail(KvrError::io(EEXIST)); };
  if (os::lstat_at(to, to_name)) return taken();
  auto renamed = os::rename_at(from, from_name, to, to_name, shown_from, shown_to);
  if (!renamed) {
    const auto code = renamed.error().os_code();
    if ((code == ENOTEMPTY || code == EEXIST || code == ENOTDIR) && os::lstat_at(to, to_name)) {
      return taken();
    }
  }
  return renamed;
}

// A folder's create-only rename between two open folders: renameat2 with
// RENAME_NOREPLACE, or rename_dir_checked_at where the file system refuses the flag.
Result<void> rename_dir_create_only_at(const os::File& from, const fs::path& from_name,
                                       const os::File& to, const fs::path& to_name,
                                       const fs::path& shown_from, const fs::path& shown_to) {
  auto renamed = os::rename_noreplace_at(from, from_name, to, to_name, shown_from, shown_to);
  if (renamed || !os::is_unsupported(renamed.error())) return renamed;
  return rename_dir_checked_at(from, from_name, to, to_name, shown_from, shown_to);
}

}  // namespace

Result<struct stat> publish_dir_at(const os::File& from, const fs::path& from_name,
                                   const os::File& to, const fs::path& to_name,
                                   const fs::path& shown_from, const fs::path& shown_to) {
  struct stat made {};
  {
    KVR_ASSIGN(const os::File staged, os::open_dir_at(&from, from_name));
    KVR_ASSIGN(made, os::fstat(staged));
    KVR_TRY(sync_open_tree(staged, shown_from));
  }
  KVR_TRY(rename_dir_create_only_at(from, from_name, to, to_name, shown_from, shown_to));
  if (auto flushed = os::fsync_at(to, {}, parent_folder(shown_to)); !flushed) {
    (void)os::remove_all_at(to, to_name, made, shown_to);
    return fail(std::move(flushed).error());
  }
  return made;
}

Result<struct stat> publish_dir(const fs::path& staged, const fs::path& target) {
  KVR_ASSIGN(const os::File from, os::open(parent_folder(staged), O_RDONLY | O_DIRECTORY));
  KVR_ASSIGN(const os::File to, os::open(parent_folder(target), O_RDONLY | O_DIRECTORY));
  return publish_dir_at(from, staged.filename(), to, target.filename(), staged, target);
}

Result<void> remove_published_dir_at(const os::File& parent, const fs::path& parent_path,
                                     const fs::path& name, const struct stat& made,
                                     std::string_view label) {
  const fs::path shown = parent_path / name;
  auto now = os::lstat_at(parent, name);
  if (!now) return now.error().is_not_found() ? Result<void>() : fail(std::move(now).error());
  if (!os::same_file(*now, made)) return fail(KvrError::io(EEXIST));

  // Out of its final name first: from here a crash leaves nothing under it.
  std::string hidden;
  for (int i = 0;; ++i) {
    if (i == TRY_LIMIT) {
      return fail(KvrError::message("could not allocate a private transaction path under " +
                                    text::display_path(parent_path)));
    }
    hidden = hidden_name(label, os::process_id(), next_counter());
    auto moved =
        rename_dir_create_only_at(parent, name, parent, hidden, shown, parent_path / hidden);
    if (moved) break;
    if (moved.error().is_not_found()) return {};  // gone meanwhile: nothing left to remove
    if (!is_name_taken(moved.error())) return fail(std::move(moved).error());
  }
  const fs::path shown_hidden = parent_path / hidden;
  const auto put_back = [&] {
    (void)rename_dir_create_only_at(parent, hidden, parent, name, shown_hidden, shown);
  };
  auto opened = os::open_dir_at(&parent, hidden);
  Result<struct stat> st = opened ? os::fstat(*opened) : fail(opened.error());
  if (!st || !os::same_file(*st, made)) {
    // Another folder swapped in at the name between the check and the rename goes back.
    put_back();
    return fail(st ? KvrError::io(EEXIST) : std::move(st).error());
  }
  (void)os::try_lock(*opened);
  // Unflushed, the rename could be undone by a crash after the emptying has begun.
  if (auto flushed = os::fsync_at(parent, {}, parent_path); !flushed) {
    put_back();
    return fail(std::move(flushed).error());
  }
  return os::remove_all_at(parent, hidden, made, shown_hidden, &*opened);
}

Result<void> FileInstall::commit() && {
  if (backup_) KVR_TRY(os::unlink(*backup_));
  return {};
}

Result<void> FileInstall::rollback() && {
  std::optional<KvrError> first;
  if (auto removed = os::unlink(target_); !removed && !removed.error().is_not_found()) {
    first = std::move(removed).error();
  }
  if (backup_) {
    if (auto restored = os::rename(*backup_, target_); !restored && !first) {
      first = std::move(restored).error();
    }
  }
  remove_empty_dirs(created_dirs_);
  if (first) return fail(std::move(*first));
  return {};
}

Result<void> move_dir_contents(const fs::path& from, const fs::path& to) {
  // list_dir reads every entry before anything moves and sorts by raw bytes.
  KVR_ASSIGN(const auto names, os::list_dir(from));
  for (const std::string& name : names) KVR_TRY(os::rename(from / name, to / name));
  return {};
}

}  // namespace kvr_core::fs_tx
