/*
 * Tests for the private soul storage under the host's data folder and for staged drafts.
 * app_souls_dir must make each missing folder 0700 and flush it into its parent, keep the mode of
 * a data folder that already exists, and refuse a link, a dangling link or a file where storage
 * should be. prepare_private_child_dir refuses a child reached through a link that leads outside.
 * write_temporary_draft names its file from the pid, a clock and the UNIQUE_FILE counter, tries a
 * bounded set of candidates, and leaves no file when a call fails. Each test gets a fresh
 * temporary folder from StudioTest, and some build extra hosts over other folders.
 */
#include "kvr_studio/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "kvr_core/error.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

namespace fs = std::filesystem;
namespace os = kvr_core::os;
using studio_test::entries_of;
using studio_test::FaultGuard;
using studio_test::mode_of;
using studio_test::read_bytes;
using studio_test::run;
using studio_test::sample_draft;
using studio_test::with_draft;
using studio_test::write_bytes;

using StorageTest = studio_test::StudioTest;

TEST_F(StorageTest, FirstUseCreatesTheDataFolderAndPrivateStorage) {
  auto souls = app_souls_dir(host);
  ASSERT_TRUE(souls.has_value()) << souls.error().text();
  EXPECT_EQ(*souls, data / "souls");
  EXPECT_EQ(mode_of(data / "souls"), 0700u);
  // Resolving storage does not create the draft staging folder.
  EXPECT_FALSE(fs::exists(data / "souls" / ".studio-drafts"));
}

// Under the most permissive umask the data folder (and any missing folder above it) is
// still private, and each new name is flushed into its parent before storage is used.
TEST_F(StorageTest, FirstUseMakesPrivateFlushedFoldersWhateverTheUmask) {
  const fs::path deep = temp / "home" / "share" / "app";
  ScriptedHost fresh(deep);
  // umask 0 lets any missing permission check through, so 0700 has to come from the code itself.
  // The old mask is restored before any assertion can end the test.
  const mode_t before = ::umask(0);
  // Recording is on only around the one call, so the list holds just its calls.
  os::fault::record_calls(true);
  auto souls = app_souls_dir(fresh);
  const auto calls = os::fault::recorded_calls();
  os::fault::record_calls(false);
  ::umask(before);
  ASSERT_TRUE(souls.has_value()) << souls.error().text();
  for (const fs::path& dir : {temp / "home", temp / "home" / "share", deep, deep / "souls"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  const auto flushed = [&](const fs::path& dir) {
    return std::any_of(calls.begin(), calls.end(), [&](const os::fault::CallRecord& c) {
      return c.call == os::Call::FsyncPath && c.path == dir.string();
    });
  };
  // A new folder's name is made durable by flushing its parent, so each label names the child
  // whose entry that flush covers.
  EXPECT_TRUE(flushed(temp.path())) << "home";
  EXPECT_TRUE(flushed(temp / "home")) << "share";
  EXPECT_TRUE(flushed(temp / "home" / "share")) << "the data folder";
  EXPECT_TRUE(flushed(deep)) << "souls";
}

// A data folder that already exists keeps its mode: only what this program makes is
// made private.
TEST_F(StorageTest, AnExistingDataFolderKeepsItsMode) {
  fs::create_directories(data);
  // 0750 is set beforehand; resolving storage must leave it as it is.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(app_souls_dir(host).has_value());
  EXPECT_EQ(mode_of(data), 0750u);
}

TEST_F(StorageTest, EveryResolutionResetsTheMode) {
  ASSERT_TRUE(app_souls_dir(host).has_value());
  // Loosened to 0777; resolving storage again tightens it back to 0700.
  fs::permissions(data / "souls", fs::perms::all);
  ASSERT_TRUE(app_souls_dir(host).has_value());
  EXPECT_EQ(mode_of(data / "souls"), 0700u);
}

// A link higher up is accepted. The returned path keeps the linked spelling, and the folder is
// made in the real target.
TEST_F(StorageTest, ParentReachedThroughALinkIsAccepted) {
  fs::create_directories(temp / "real-data");
  fs::create_directory_symlink(temp / "real-data", temp / "linked-data");
  ScriptedHost linked(temp / "linked-data");
  auto souls = app_souls_dir(linked);
  ASSERT_TRUE(souls.has_value()) << souls.error().text();
  EXPECT_EQ(*souls, temp / "linked-data" / "souls");
  EXPECT_TRUE(fs::is_directory(temp / "real-data" / "souls"));
}

TEST_F(StorageTest, StorageAsALinkRejectsEveryCommandThatNeedsIt) {
  const std::string expected = "REFUSED: private soul storage cannot be a symbolic link";
  fs::create_directories(data / "elsewhere");
  fs::create_directory_symlink(data / "elsewhere", data / "souls");
  // This host answers the folder dialog, so commands that open a picker still reach storage. Each
  // command must be rejected, not refused, with the same text.
  ScriptedHost dialog_host(data);
  struct Case {
    const char* command;
    kvr_core::json::Value args;
  };
  const std::vector<Case> cases = {
      {"seal_soul", with_draft(sample_draft())},
      {"verify_soul", studio_test::parse_json(R"({"soulId":"soul_0123456789ab"})")},
      {"export_plugin", studio_test::parse_json(R"({"soulId":"soul_0123456789ab"})")},
      {"save_verification_card", studio_test::parse_json(R"({"soulId":"soul_0123456789ab"})")},
  };
  for (const auto& c : cases) {
    dialog_host.clear();
    dialog_host.answer_next(DialogPath{(temp / "out").string()});
    const auto out = run(dialog_host, c.command, c.args);
    EXPECT_TRUE(out.rejected) << c.command;
    EXPECT_EQ(out.text, expected) << c.command;
  }
  EXPECT_TRUE(entries_of(data / "elsewhere").empty());
}

TEST_F(StorageTest, ADanglingLinkIsRefusedToo) {
  fs::create_directories(data);
  // The link's target never exists, and refusing must not create it.
  fs::create_directory_symlink(temp / "nowhere", data / "souls");
  auto souls = app_souls_dir(host);
  ASSERT_FALSE(souls.has_value());
  EXPECT_EQ(souls.error().text(), "REFUSED: private soul storage cannot be a symbolic link");
  EXPECT_FALSE(fs::exists(temp / "nowhere"));
}

TEST_F(StorageTest, AChildThatLeadsOutIsRefused) {
  fs::create_directories(temp / "outside" / "x");
  fs::create_directories(data);
  fs::create_directory_symlink(temp / "outside", data / "sub");
  // "sub/x" passes through the link, so the check catches it even though the target exists. The
  // outside folder's mode is not changed to 0700.
  auto child = prepare_private_child_dir(data, "sub/x", "test storage");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(), "REFUSED: test storage escaped its private parent");
  EXPECT_NE(mode_of(temp / "outside" / "x"), 0700u);
}

TEST_F(StorageTest, AFileInPlaceOfStorageIsRefused) {
  fs::create_directories(data);
  // A file stands where storage goes: it is refused with the system's ENOTDIR text and keeps its
  // 0640 mode.
  write_bytes(data / "souls", "not a folder");
  fs::permissions(data / "souls",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto souls = app_souls_dir(host);
  ASSERT_FALSE(souls.has_value());
  EXPECT_EQ(souls.error().text(), kvr_core::os_error_text(ENOTDIR));
  EXPECT_EQ(mode_of(data / "souls"), 0640u);
}

TEST_F(StorageTest, DataFolderFailuresCarryTheSystemText) {
  write_bytes(temp / "file", "x");
  // The data folder lies under a regular file, so creating it fails with ENOTDIR.
  ScriptedHost blocked(temp / "file" / "data");
  auto souls = app_souls_dir(blocked);
  ASSERT_FALSE(souls.has_value());
  EXPECT_EQ(souls.error().text(), kvr_core::os_error_text(ENOTDIR));
}

// Host whose app_data_dir always fails; that failure text becomes the command's rejection text
// word for word.
class UnresolvableHost : public ScriptedHost {
 public:
  UnresolvableHost() : ScriptedHost("") {}
  kvr_core::Result<fs::path> app_data_dir() override {
    return kvr_core::fail(kvr_core::KvrError::message("no application data folder"));
  }
};

TEST_F(StorageTest, HostFailureIsTheRejectionText) {
  UnresolvableHost broken;
  const auto out = run(broken, "verify_soul", std::string(R"({"soulId":"soul_0123456789ab"})"));
  EXPECT_TRUE(out.rejected);
  EXPECT_EQ(out.text, "no application data folder");
}

// ---- staged drafts ----------------------------------------------------------------------

std::int64_t fixed_clock() { return 42; }

// Staged name is ".author-<pid>-…md" with mode 0600. The file is removed when the returned object
// goes out of scope at the closing brace.
TEST_F(StorageTest, StagedDraftIsPrivateFlushedAndRemovedWithItsOwner) {
  fs::create_directories(temp / "drafts");
  fs::path staged;
  {
    auto draft = write_temporary_draft(temp / "drafts", "soul text");
    ASSERT_TRUE(draft.has_value()) << draft.error().text();
    staged = draft->path();
    EXPECT_EQ(staged.parent_path(), temp / "drafts");
    const std::string name = staged.filename();
    const std::string prefix = ".author-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 3), ".md");
    EXPECT_EQ(read_bytes(staged), "soul text");
    EXPECT_EQ(mode_of(staged), 0600u);
  }
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(StorageTest, SixteenTakenNamesExhaustTheCandidates) {
  fs::create_directories(temp / "drafts");
  // With the clock fixed at 42, candidates are ".author-<pid>-42-<n>.md" for n from the counter's
  // current value up to value+15. If the counter is 7, names 7 to 22 are taken, so every candidate
  // exists and nothing new is written.
  const std::uint64_t first = UNIQUE_FILE.load();
  for (std::uint64_t n = first; n < first + 16; ++n) {
    write_bytes(temp / "drafts" /
                    (".author-" + std::to_string(::getpid()) + "-42-" + std::to_string(n) + ".md"),
                "taken");
  }
  auto draft = write_temporary_draft(temp / "drafts", "text", fixed_clock);
  ASSERT_FALSE(draft.has_value());
  EXPECT_EQ(draft.error().text(), "could not allocate a unique local draft file");
  EXPECT_EQ(entries_of(temp / "drafts").size(), 16u);
}

TEST_F(StorageTest, FifteenTakenNamesLeaveTheLastCandidate) {
  fs::create_directories(temp / "drafts");
  const std::uint64_t first = UNIQUE_FILE.load();
  // One name short of the sixteen, so the last candidate, first+15, is the one written.
  for (std::uint64_t n = first; n < first + 15; ++n) {
    write_bytes(temp / "drafts" /
                    (".author-" + std::to_string(::getpid()) + "-42-" + std::to_string(n) + ".md"),
                "taken");
  }
  auto draft = write_temporary_draft(temp / "drafts", "text", fixed_clock);
  ASSERT_TRUE(draft.has_value()) << draft.error().text();
  EXPECT_EQ(draft->path().filename(),
            ".author-" + std::to_string(::getpid()) + "-42-" + std::to_string(first + 15) + ".md");
}

TEST_F(StorageTest, StagingFailuresLeaveNoFile) {
  fs::create_directories(temp / "drafts");
  struct Case {
    os::Call call;
    int code;
  };
  // Each call in the staging sequence fails once in turn. The error carries that call's system
  // text, and any file already opened is removed.
  for (const Case c :
       {Case{os::Call::Open, EACCES}, Case{os::Call::Chmod, EPERM}, Case{os::Call::Write, ENOSPC},
        Case{os::Call::Fsync, EIO}, Case{os::Call::Close, EIO}}) {
    FaultGuard guard;
    os::fault::fail_nth(c.call, 1, c.code);
    auto draft = write_temporary_draft(temp / "drafts", "text");
    ASSERT_FALSE(draft.has_value());
    EXPECT_EQ(draft.error().text(), kvr_core::os_error_text(c.code));
    EXPECT_TRUE(entries_of(temp / "drafts").empty());
  }
}

}  // namespace
}  // namespace kvr_studio_lib
