// Helpers shared by the plugin tests: temporary folders, whole-file reads and writes,
// and a sealed River package to export from.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kvr_core/init.hpp"
#include "kvr_core/os.hpp"

namespace plugin_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // A memory-backed folder when there is one: builds flush files, which costs real
    // disk syncs elsewhere and turns the failure sweeps slow.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kvr-plugin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline fs::path data_dir() { return fs::path(KVR_TEST_DATA_DIR) / "plugin"; }
inline fs::path river_soul_md() { return data_dir() / "river" / "soul.md"; }

// Every entry under root (files and folders), relative, "/"-separated; links not followed.
inline std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    entries.insert(rel);
  }
  return entries;
}

// Seals the River sample into storage and returns its outcome (asserting success).
inline kvr_core::init::InitOutcome seal_river(const fs::path& storage,
                                              const fs::path& soul_md = river_soul_md()) {
  auto outcome = kvr_core::init::seal_soul_create_only(soul_md, storage);
  EXPECT_TRUE(outcome.ok) << outcome.message;
  return outcome;
}

// Clears pending faults however a test ends.
struct FaultReset {
  ~FaultReset() { kvr_core::os::fault::reset(); }
};

}  // namespace plugin_test
