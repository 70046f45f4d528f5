// The file hash map of a plugin folder and the two canonical hashes over it.
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "internal.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::plugin {

namespace {

KvrError walk_error(const fs::path& path, const KvrError& error) {
  return KvrError::message("IO error for operation on " + text::display_path(path) + ": " +
                           error.text());
}

// The path below the root of every regular file under it, depth first, links never
// followed. Stops at the first entry that is neither a regular file nor a folder, before
// any file is read. Each folder is entered from the root descriptor one component at a
// time, refusing a link at every step (a folder swapped for a link after its listing is
// never entered, so nothing outside the root is read); only the root, the folder being
// listed and one on the way down are open at a time, however deep the tree.
Result<std::vector<fs::path>> walk_regular_files(const os::File& root_dir, const fs::path& root) {
  struct Folder {
    fs::path relative;  // empty for the root itself
    fs::path shown;
  };
  std::vector<fs::path> files;
  std::vector<Folder> pending{{fs::path(), root}};
  while (!pending.empty()) {
    const Folder folder = std::move(pending.back());
    pending.pop_back();
    std::optional<os::File> opened;
    if (!folder.relative.empty()) {
      auto dir = detail::open_dir_beneath(root_dir, folder.relative);
      if (!dir) return fail(walk_error(folder.shown, dir.error()));
      opened = std::move(dir).value();
    }
    const os::File& dir = opened ? *opened : root_dir;
    auto entries = os::list_dir_at(dir);
    if (!entries) return fail(walk_error(folder.shown, entries.error()));
    std::vector<Folder> subdirs;
    for (const auto& entry : *entries) {
      fs::path shown = folder.shown / entry.name;
      auto kind = os::kind_of(dir, entry);
      if (!kind) return fail(walk_error(shown, kind.error()));
      if (*kind == os::EntryKind::File) {
        files.push_back(folder.relative / entry.name);
      } else if (*kind == os::EntryKind::Folder) {
        subdirs.push_back({folder.relative / entry.name, std::move(shown)});
      } else {
        return fail(
            KvrError::message("unsupported filesystem entry: " + text::display_path(shown)));
      }
    }
    // Reverse so that the first subfolder is walked next.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
  }
  return files;
}

std::string relative_key(const fs::path& relative) {
  std::string key = text::to_valid_utf8_lossy(relative.native());
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// The file hash map of the folder open as root_dir, which no one has listed yet.
Result<FileHashMap> hash_tree(const os::File& root_dir, const fs::path& shown) {
  KVR_ASSIGN(std::vector<fs::path> files, walk_regular_files(root_dir, shown));
  std::sort(files.begin(), files.end());

  FileHashMap map;
  for (const auto& file : files) {
    KVR_ASSIGN(const os::File opened, detail::open_regular_beneath(root_dir, file));
    KVR_ASSIGN(std::string digest, hash::sha256_file_hex(opened));
    map.insert_or_assign(relative_key(file), std::move(digest));
  }
  return map;
}

}  // namespace

Result<os::File> open_plugin_root(const fs::path& root) {
  KVR_ASSIGN(const struct stat root_status, os::lstat(root));
  if (!S_ISDIR(root_status.st_mode)) {
    return fail(
        KvrError::message("plugin root must be a real directory: " + text::display_path(root)));
  }
  auto root_dir = os::open_dir_at(nullptr, root);
  if (!root_dir) return fail(walk_error(root, root_dir.error()));
  return root_dir;
}

Result<FileHashMap> collect_file_hashes(const fs::path& root) {
  KVR_ASSIGN(const os::File root_dir, open_plugin_root(root));
  return hash_tree(root_dir, root);
}

Result<FileHashMap> collect_file_hashes_at(const os::File& root, const fs::path& shown) {
  // A descriptor of its own: a listing moves the descriptor's position, and the caller
  // may list or walk the same folder again.
  auto root_dir = os::open_dir_at(&root, ".");
  if (!root_dir) return fail(walk_error(shown, root_dir.error()));
  return hash_tree(*root_dir, shown);
}

bool is_adapter_path(std::string_view path) {
  // `^\.[^/]+-plugin/`: a dot, at least one character other than "/", then "-plugin/",
  // all within the first component.
  if (path.size() < 2 || path[0] != '.') return false;
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = path.substr(0, slash);
  constexpr std::string_view suffix = "-plugin";
  return first.size() >= 2 + suffix.size() && first.substr(first.size() - suffix.size()) == suffix;
}

json::Value files_object(const FileHashMap& files) {
  json::Value object = json::Value::object();
  for (const auto& [path, digest] : files) json::push_entry(object, path, digest);
  return object;
}

std::string bundle_hash(const FileHashMap& files) {
  return hash::hash_payload(files_object(files));
}

std::string core_hash(const FileHashMap& files) {
  json::Value object = json::Value::object();
  for (const auto& [path, digest] : files) {
    if (!is_adapter_path(path)) json::push_entry(object, path, digest);
  }
  return hash::hash_payload(object);
}

}  // namespace kvr_core::plugin
