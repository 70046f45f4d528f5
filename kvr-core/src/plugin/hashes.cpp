// The file hash map of a plugin folder and the two canonical hashes over it.
#include <sys/stat.h>

#include <algorithm>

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

// Every regular file under root, depth first, links never followed. Stops at the first
// entry that is neither a regular file nor a folder, before any file is read.
Result<std::vector<fs::path>> walk_regular_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    auto names = os::list_dir(dir);
    if (!names) return fail(walk_error(dir, names.error()));
    std::vector<fs::path> subdirs;
    for (const auto& name : *names) {
      fs::path entry = dir / name;
      auto st = os::lstat(entry);
      if (!st) return fail(walk_error(entry, st.error()));
      if (S_ISREG(st->st_mode)) {
        files.push_back(std::move(entry));
      } else if (S_ISDIR(st->st_mode)) {
        subdirs.push_back(std::move(entry));
      } else {
        return fail(
            KvrError::message("unsupported filesystem entry: " + text::display_path(entry)));
      }
    }
    // Reverse so that the first subfolder is walked next.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
  }
  return files;
}

std::string relative_key(const fs::path& root, const fs::path& file) {
  std::string key = text::to_valid_utf8_lossy(file.lexically_relative(root).native());
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

}  // namespace

Result<FileHashMap> collect_file_hashes(const fs::path& root) {
  KVR_ASSIGN(const struct stat root_status, os::lstat(root));
  if (!S_ISDIR(root_status.st_mode)) {
    return fail(
        KvrError::message("plugin root must be a real directory: " + text::display_path(root)));
  }
  KVR_ASSIGN(std::vector<fs::path> files, walk_regular_files(root));
  std::sort(files.begin(), files.end());

  FileHashMap map;
  for (const auto& file : files) {
    KVR_ASSIGN(std::string digest, hash::sha256_file_hex(file));
    map.insert_or_assign(relative_key(root, file), std::move(digest));
  }
  return map;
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
