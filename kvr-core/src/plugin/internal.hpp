// Small helpers shared by the plugin module's files; not part of the public interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvr_core/os.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::plugin::detail {

// Decodes the scalar value starting at s[i] of valid UTF-8 and advances i past it.
inline char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t c = b0 & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return c;
}

// The first `max_chars` scalar values of valid UTF-8 text (all of it when shorter).
inline std::string_view prefix_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) next_scalar(s, i);
  return s.substr(0, i);
}

// Bytes read as text: refused with the reader's own text unless they are valid UTF-8.
inline Result<std::string> utf8_text(std::string bytes) {
  if (!text::is_valid_utf8(bytes))
    return fail(KvrError::io_custom("stream did not contain valid UTF-8"));
  return bytes;
}

// A file's bytes as text.
inline Result<std::string> read_utf8_text(const std::filesystem::path& path) {
  KVR_ASSIGN(std::string bytes, os::read_file(path));
  return utf8_text(std::move(bytes));
}

// The folder `relative` below the open folder `root` (root itself, opened afresh, for an
// empty path), entered one component at a time with no link followed at any step: a
// folder on the way swapped for a link is refused, never entered. Holds two descriptors
// at most.
inline Result<os::File> open_dir_beneath(const os::File& root,
                                         const std::filesystem::path& relative) {
  if (relative.empty()) return os::open_dir_at(&root, ".");
  os::File cur;
  const os::File* at = &root;
  for (const auto& component : relative) {
    KVR_ASSIGN(os::File next, os::open_dir_at(at, component));
    cur = std::move(next);
    at = &cur;
  }
  return cur;
}

// The regular file `relative` below `root` (open_regular_at), reached as open_dir_beneath
// reaches its folder.
inline Result<os::File> open_regular_beneath(const os::File& root,
                                             const std::filesystem::path& relative) {
  const std::filesystem::path folder = relative.parent_path();
  if (folder.empty()) return os::open_regular_at(root, relative);
  KVR_ASSIGN(const os::File dir, open_dir_beneath(root, folder));
  return os::open_regular_at(dir, relative.filename());
}

// The file `relative` below the open folder `dir` as text, no link followed at any step.
inline Result<std::string> read_utf8_text_at(const os::File& dir,
                                             const std::filesystem::path& relative) {
  KVR_ASSIGN(const os::File file, open_regular_beneath(dir, relative));
  KVR_ASSIGN(std::string bytes, os::read_all(file));
  return utf8_text(std::move(bytes));
}

inline bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The host manifests a list of targets needs; VS Code reads the Claude Code one.
struct ManifestNeeds {
  bool codex = false;
  bool claude = false;
  bool cursor = false;
};

inline ManifestNeeds manifest_needs(const std::vector<std::string>& targets) {
  return {contains(targets, "codex"),
          contains(targets, "claude-code") || contains(targets, "vscode"),
          contains(targets, "cursor")};
}

}  // namespace kvr_core::plugin::detail
