// Test support shared by the core and the studio tests: a fresh scratch folder, whole
// file reads and writes, the River sample soul, and a matcher that shows the error of a
// failed Result instead of a bare true/false.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kvr_test {

namespace fs = std::filesystem;

// The system temporary folder.
inline fs::path disk_temp() { return fs::temp_directory_path(); }

// A memory-backed folder when there is one: tests that flush many files (builds, failure
// sweeps) would otherwise pay for real disk syncs.
// Sanitizers reserve far more address space than the limits that sweeps set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline fs::path memory_temp() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : disk_temp();
}

// A fresh folder <base>/<label>-XXXXXX, removed with everything in it when the object
// goes, whatever the test left there. A folder that cannot be made ends the program: no
// test can run without it.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view label = "kvr-test", const fs::path& base = disk_temp()) {
    std::string pattern = (base / (std::string(label) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a scratch folder " << pattern;
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// A whole file's bytes ("" when it cannot be read).
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates or truncates the file and writes bytes; the folder must exist.
inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The River sample: a complete soul.md as the Studio writes it, the one sample soul of
// the core tests (the plugin golden export under data/plugin/river is made from it).
inline fs::path river_soul_md() { return fs::path(KVR_RIVER_SOUL_MD); }
inline std::string river_soul_text() {
  std::string text = read_bytes(river_soul_md());
  EXPECT_FALSE(text.empty()) << "missing fixture " << river_soul_md();
  return text;
}

// EXPECT_THAT(result, kvr_test::IsOk()): a Result that holds a value; a failure prints
// the error's text.
MATCHER(IsOk, negation ? "holds an error" : "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "whose error is: " << arg.error().text();
  return false;
}

}  // namespace kvr_test
