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
#include "testutil.hpp"

namespace plugin_test {

namespace fs = std::filesystem;

// Builds flush every file they write, so plugin tests work in memory where they can.
class TempDir : public kvr_test::ScratchDir {
 public:
  TempDir() : ScratchDir("kvr-plugin-test", kvr_test::memory_temp()) {}
};

using kvr_test::read_bytes;
using kvr_test::river_soul_md;

// Writes a file, creating the folders above it.
inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  kvr_test::write_bytes(path, bytes);
}

inline fs::path data_dir() { return fs::path(KVR_TEST_DATA_DIR) / "plugin"; }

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
