// Small helpers shared by the fuzz targets: invariant checks that abort with a readable
// line (libFuzzer then saves the input), input splitting, and a private scratch folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr_fuzz {

[[noreturn]] inline void broken(const char* file, int line, const char* what,
                                std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n",
                 static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  }
  std::abort();
}

// Fuzz inputs are outside input: a broken invariant is a finding, so it must abort in
// every build mode (assert would vanish under NDEBUG).
#define KVR_FUZZ_CHECK(cond, detail)                                      \
  do {                                                                    \
    if (!(cond)) ::kvr_fuzz::broken(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

inline std::string_view as_text(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at every occurrence of sep into exactly `parts` pieces (the last takes the
// rest; missing pieces are empty).
inline std::vector<std::string_view> split_parts(std::string_view in, std::string_view sep,
                                                 std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    auto at = in.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + sep.size());
  }
  out.push_back(in);
  while (out.size() < parts) out.push_back({});
  return out;
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += sep;
    out += items[k];
  }
  return out;
}

// One scratch folder per process, under the system temporary folder, removed at exit.
// Never destroyed, so that the exit handler can still use it.
inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path* root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvr-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    auto* p = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_root(), ec);
    });
    return p;
  }();
  return *root;
}

// Empties a folder under the scratch root (created when missing) and returns it.
inline std::filesystem::path fresh_dir(std::string_view name) {
  auto dir = scratch_root() / std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// Copies a folder tree; a copy interrupted by libFuzzer's timer signal is started over.
inline void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
    if (!ec) return;
  }
  std::abort();
}

// Name, type and size of everything under root, links not followed.
inline std::map<std::string, std::pair<int, std::uintmax_t>> snapshot(
    const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::pair<int, std::uintmax_t>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    auto status = it->symlink_status();
    std::uintmax_t size = status.type() == fs::file_type::regular ? it->file_size() : 0;
    out[it->path().lexically_relative(root).string()] = {static_cast<int>(status.type()), size};
  }
  return out;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

}  // namespace kvr_fuzz
