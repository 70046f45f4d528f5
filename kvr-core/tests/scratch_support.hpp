// Helpers shared by the sealing tests: a fresh folder per test, whole-file writes through
// the os module, and the sealing fixture soul.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_core/os.hpp"
#include "testutil.hpp"

namespace scratch_test {

// Creates or truncates the file with the given mode (before the umask) and writes bytes.
inline void write_file(const std::filesystem::path& p, std::string_view bytes, mode_t mode = 0644) {
  auto f = kvr_core::os::open(p, O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_THAT(f, kvr_test::IsOk()) << p;
  ASSERT_THAT(kvr_core::os::write_all(*f, bytes), kvr_test::IsOk()) << p;
  ASSERT_THAT(f->close(), kvr_test::IsOk()) << p;
}

// A fresh scratch folder kvr-<name>-XXXXXX for each test, removed after it through the
// os module (which is under test too); no injected fault outlives a test.
class ScratchDirTest : public ::testing::Test {
 protected:
  explicit ScratchDirTest(std::string_view name) : label_("kvr-" + std::string(name)) {}
  void SetUp() override {
    kvr_core::os::fault::reset();
    scratch_.emplace(label_);
    root_ = scratch_->path();
  }
  void TearDown() override {
    kvr_core::os::fault::reset();
    ASSERT_THAT(kvr_core::os::remove_all(root_), kvr_test::IsOk());
  }

  std::filesystem::path root_;

 private:
  std::string label_;
  std::optional<kvr_test::ScratchDir> scratch_;
};

inline std::string fixture_text() {
  return *kvr_core::os::read_file(std::filesystem::path(KVR_TEST_DATA_DIR) /
                                  "seal_fixture.soul.md");
}

// text with the first occurrence of from replaced (a missing one fails the test).
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace scratch_test
