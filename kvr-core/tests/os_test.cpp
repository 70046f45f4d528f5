#include "kvr_core/os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "race_support.hpp"
#include "scratch_support.hpp"

namespace os = kvr_core::os;
namespace fault = kvr_core::os::fault;
using os::Call;
namespace fs = std::filesystem;

namespace {

class OsTest : public scratch_test::ScratchDirTest {
 protected:
  OsTest() : ScratchDirTest("os") {}
};

using scratch_test::write_file;

TEST_F(OsTest, FailuresCarryTheSystemTextAndNumber) {
  auto r = os::read_file(root_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kvr_core::KvrError::Kind::Io);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(r.error().is_not_found());
}

TEST_F(OsTest, NthCallOfAKindFailsOnceWithTheGivenErrno) {
  write_file(root_ / "a", "x");
  fault::fail_nth(Call::Stat, 2, EIO);
  EXPECT_TRUE(os::stat(root_ / "a"));
  auto second = os::stat(root_ / "a");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_code(), EIO);
  EXPECT_TRUE(os::stat(root_ / "a"));   // consumed
  EXPECT_TRUE(os::lstat(root_ / "a"));  // other kinds are not affected
  EXPECT_EQ(fault::calls_made(Call::Stat), 3u);
  EXPECT_EQ(fault::calls_made(Call::Lstat), 1u);
  fault::reset();
  EXPECT_EQ(fault::calls_made(Call::Stat), 0u);
}

TEST_F(OsTest, InjectedFaultTouchesNothing) {
  fault::fail_nth(Call::Mkdir, 1, ENOSPC);
  auto r = os::mkdir(root_ / "d", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No space left on device (os error 28)");
  EXPECT_FALSE(os::exists_no_follow(root_ / "d"));
}

TEST_F(OsTest, CreateOnlyRenameAndPathFlushCarryTheSystemText) {
  write_file(root_ / "a", "a");
  write_file(root_ / "b", "b");
  ASSERT_TRUE(os::mkdir(root_ / "d", 0700));
  const struct {
    const char* what;
    kvr_core::Result<void> result;
    const char* text;  // nullptr: success
  } cases[] = {
      {"onto a file", os::rename_noreplace(root_ / "a", root_ / "b"), "File exists (os error 17)"},
      {"onto a folder", os::rename_noreplace(root_ / "a", root_ / "d"),
       "File exists (os error 17)"},
      {"from nothing", os::rename_noreplace(root_ / "none", root_ / "c"),
       "No such file or directory (os error 2)"},
      {"to a free name", os::rename_noreplace(root_ / "a", root_ / "c"), nullptr},
      {"flush a folder", os::fsync_path(root_ / "d"), nullptr},
      {"flush a file", os::fsync_path(root_ / "c"), nullptr},
      {"flush nothing", os::fsync_path(root_ / "none"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.text == nullptr) {
      EXPECT_TRUE(c.result) << c.what << ": " << c.result.error().text();
    } else {
      ASSERT_FALSE(c.result) << c.what;
      EXPECT_EQ(c.result.error().text(), c.text) << c.what;
    }
  }
  EXPECT_EQ(*os::read_file(root_ / "b"), "b");  // never replaced
  EXPECT_EQ(*os::read_file(root_ / "c"), "a");
  EXPECT_TRUE(os::is_unsupported(kvr_core::KvrError::io(EINVAL)));
  EXPECT_FALSE(os::is_unsupported(kvr_core::KvrError::io(EEXIST)));
}

// The record names each call with its paths, descriptor calls with the file they were
// opened on; only calls that change or flush the disk are stop points.
TEST_F(OsTest, CallRecordAndStopPoints) {
  fault::reset();
  fault::record_calls(true);
  {
    auto file = os::open(root_ / "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(os::write_all(*file, "x"));
    ASSERT_TRUE(os::fsync(*file));
    ASSERT_TRUE(file->close());
  }
  ASSERT_TRUE(os::stat(root_ / "f"));
  ASSERT_TRUE(os::rename_noreplace(root_ / "f", root_ / "g"));
  ASSERT_TRUE(os::fsync_path(root_));
  const auto calls = fault::recorded_calls();
  fault::record_calls(false);
  const std::string f = (root_ / "f").string();
  const std::vector<std::pair<Call, std::string>> want = {
      {Call::Open, f},  {Call::Write, f},           {Call::Fsync, f},
      {Call::Close, f}, {Call::RenameNoReplace, f}, {Call::FsyncPath, root_.string()}};
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].call, want[i].first) << i;
    EXPECT_EQ(calls[i].path, want[i].second) << i;
  }
  EXPECT_EQ(calls[4].to, (root_ / "g").string());
  // open with O_CREAT, write, fsync, rename, fsync_path; not close or stat.
  EXPECT_EQ(fault::stop_points(), 5u);
  fault::reset();
}

TEST_F(OsTest, StopAtKillsTheProcessBeforeTheNthStopPoint) {
  const pid_t child = ::fork();
  if (child == 0) {
    fault::reset();
    fault::stop_at(2);
    (void)os::mkdir(root_ / "first", 0700);
    (void)os::stat(root_ / "first");  // not a stop point
    (void)os::mkdir(root_ / "second", 0700);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(os::exists_no_follow(root_ / "first"));
  EXPECT_FALSE(os::exists_no_follow(root_ / "second"));
}

TEST_F(OsTest, FaultSeamIsThreadSafe) {
  // Exactly one of many concurrent calls takes the fault.
  std::atomic<int> failures{0};
  fault::fail_nth(Call::Stat, 50, EIO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (!os::stat(root_)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(fault::calls_made(Call::Stat), 400u);
}

TEST_F(OsTest, MkdirAllCreatesMissingAncestorsAndAcceptsExisting) {
  const auto deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(os::mkdir_all(deep));
  EXPECT_TRUE(os::mkdir_all(deep));
  write_file(root_ / "file", "x");
  auto r = os::mkdir_all(root_ / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EEXIST);
  EXPECT_FALSE(os::mkdir_all(root_ / "file" / "below"));
}

TEST_F(OsTest, ListDirIsSortedByBytes) {
  for (const char* n :
       {"soul.md", "bedrock.lock.json", "receipt.json", "ledger.jsonl", "B", "\xc3\xa9"})
    write_file(root_ / n, "");
  auto names = os::list_dir(root_);
  ASSERT_TRUE(names);
  const std::vector<std::string> want{
      "B", "bedrock.lock.json", "ledger.jsonl", "receipt.json", "soul.md", "\xc3\xa9"};
  EXPECT_EQ(*names, want);
}

TEST_F(OsTest, RemoveAllNeverFollowsLinks) {
  const auto outside = root_ / "outside";
  ASSERT_TRUE(os::mkdir(outside, 0700));
  write_file(outside / "keep", "precious");
  const auto tree = root_ / "tree";
  ASSERT_TRUE(os::mkdir_all(tree / "sub" / "deeper"));
  write_file(tree / "sub" / "deeper" / "f", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (tree / "sub" / "link").c_str()), 0);
  ASSERT_TRUE(os::remove_all(tree));
  EXPECT_FALSE(os::exists_no_follow(tree));
  EXPECT_TRUE(os::exists_no_follow(outside / "keep"));

  // A link given directly is removed itself.
  ASSERT_EQ(::symlink(outside.c_str(), (root_ / "direct").c_str()), 0);
  ASSERT_TRUE(os::remove_all(root_ / "direct"));
  EXPECT_FALSE(os::exists_no_follow(root_ / "direct"));
  EXPECT_TRUE(os::exists_no_follow(outside / "keep"));
  EXPECT_TRUE(os::remove_all(root_ / "never-was"));
}

// Lowers the descriptor limit so that only `count` more can be opened: remove_all's
// folder, the top it opens and the walk's own two.
bool spare_descriptors(int count) {
  std::vector<int> open_fds;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') open_fds.push_back(std::atoi(entry->d_name));
  }
  const int own = ::dirfd(listing);
  ::closedir(listing);
  // The lowest limit under which exactly `count` numbers are free.
  for (int limit = 1;; ++limit) {
    int taken = 0;
    for (int fd : open_fds) taken += fd != own && fd < limit;
    if (limit - taken == count) {
      const struct rlimit low = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
  }
}

// Each unlink and rmdir of a removal is a call of the seam, recorded with its full path
// and a stop point (the removal's own RemoveAll call is not): a sweep can stop a
// removal between any two of its steps.
TEST_F(OsTest, EveryStepOfARemovalIsAStopPoint) {
  const auto tree = root_ / "t";
  ASSERT_TRUE(os::mkdir_all(tree / "d" / "e"));
  write_file(tree / "f", "x");
  write_file(tree / "d" / "g", "y");
  ASSERT_EQ(::symlink("/nowhere", (tree / "d" / "l").c_str()), 0);
  const auto dir = os::open(root_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  const auto made = os::lstat(tree);
  ASSERT_TRUE(made);
  fault::reset();
  fault::record_calls(true);
  ASSERT_TRUE(os::remove_all_at(*dir, "t", *made, tree));
  const auto calls = fault::recorded_calls();
  fault::record_calls(false);
  std::vector<std::pair<Call, std::string>> seen;
  for (const auto& call : calls) seen.emplace_back(call.call, call.path);
  const std::vector<std::pair<Call, std::string>> want = {{Call::RemoveAll, tree.string()},
                                                          {Call::Rmdir, (tree / "d/e").string()},
                                                          {Call::Unlink, (tree / "d/g").string()},
                                                          {Call::Unlink, (tree / "d/l").string()},
                                                          {Call::Rmdir, (tree / "d").string()},
                                                          {Call::Unlink, (tree / "f").string()},
                                                          {Call::Rmdir, tree.string()}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(fault::stop_points(), want.size() - 1);
  EXPECT_FALSE(os::exists_no_follow(tree));

  // A failed step leaves that entry and what holds it; the rest goes.
  ASSERT_TRUE(os::mkdir_all(tree / "d"));
  write_file(tree / "d" / "g", "y");
  write_file(tree / "f", "x");
  fault::reset();
  fault::fail_nth(Call::Unlink, 1, EBUSY);
  const auto failed = os::remove_all(tree);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code(), EBUSY);
  EXPECT_TRUE(os::exists_no_follow(tree / "d" / "g"));
  EXPECT_FALSE(os::exists_no_follow(tree / "f"));
}

// A folder renamed out of the tree while the removal is inside it (two levels down, as a
// killed export's stage leaves it) keeps the removal from everything around its new place:
// the walk comes back along the folders it opened, never by "..". Out of descriptors the
// walk lets go of the middle of its chain; a folder of that chain moved away meanwhile
// stops it there, and the rest stays.
TEST_F(OsTest, AFolderMovedOutOfARemovalTakesNothingOfItsNewPlace) {
  const auto docs = root_ / "my-documents";
  kvr_test::fill_my_documents(docs);
  const auto docs_before = kvr_test::contents_of(docs);
  const auto tree = root_ / "t";
  kvr_test::fill_many(tree / "a" / "b", 20000);
  write_file(tree / "a" / "beside", "x");
  {
    kvr_test::Mover mover(tree / "a", "b", docs);
    ASSERT_TRUE(mover.ready());
    EXPECT_TRUE(os::remove_all(tree));
    EXPECT_TRUE(mover.moved());
  }
  EXPECT_FALSE(os::exists_no_follow(tree));
  auto docs_after = kvr_test::contents_of(docs);
  EXPECT_EQ(docs_after.erase("b"), 1u);  // the moved folder, emptied of the tree's files
  EXPECT_EQ(docs_after, docs_before);

  // Deep, in a child with two descriptors to spare beyond the removal's own two: the
  // middle folders are let go and reopened by the chain; `c` moved away meanwhile stops
  // the walk before it reaches `my-documents`.
  ASSERT_TRUE(os::remove_all(docs / "b"));
  fs::path deep = tree;
  for (const char* level : {"a", "b", "c", "d", "e", "f", "g", "h"}) deep /= level;
  kvr_test::fill_many(deep, 20000);
  const pid_t child = ::fork();
  if (child == 0) {
    kvr_test::Mover mover(deep, tree / "a" / "b", "c", docs);
    if (!mover.ready() || !spare_descriptors(4)) std::_Exit(2);
    const auto removed = os::remove_all(tree);
    std::_Exit(!removed && removed.error().os_code() == EEXIST && mover.moved() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  docs_after = kvr_test::contents_of(docs);
  for (const auto& entry : docs_before) EXPECT_EQ(docs_after.count(entry), 1u) << entry;
  EXPECT_TRUE(os::exists_no_follow(docs / "c" / "d"));
  EXPECT_TRUE(os::exists_no_follow(tree / "a" / "b"));
}

// Out of descriptors, a deep tree still goes whole: the walk needs two of its own.
TEST_F(OsTest, ADeepTreeGoesWithTwoDescriptorsToSpare) {
  fs::path deep = root_ / "t";
  for (int i = 0; i < 40; ++i) {
    deep /= "level" + std::to_string(i);
    ASSERT_TRUE(os::mkdir_all(deep));
    write_file(deep / "f", "x");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (!spare_descriptors(4)) std::_Exit(2);
    std::_Exit(os::remove_all(root_ / "t") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(os::exists_no_follow(root_ / "t"));
}

// A folder from outside exchanged with the one being removed, again and again: the walk
// empties only the folder it checked (device and inode), through the descriptor it
// checked, so the outside folder keeps every file whichever name it stands at.
TEST_F(OsTest, AFolderSwappedInAtTheNameIsNeverEmptied) {
  const auto outside = root_ / "outside";
  kvr_test::fill_my_documents(outside);
  const auto outside_before = kvr_test::contents_of(outside);
  const auto dir = os::open(root_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  int removed = 0;
  for (int round = 0; round < 100; ++round) {
    const auto tree = root_ / "t";
    kvr_test::fill_many(tree / "sub", 40);
    const auto made = os::lstat(tree);
    ASSERT_TRUE(made);
    {
      const kvr_test::Swapper swapper(tree, outside, static_cast<unsigned>(round), 50, 50);
      ASSERT_TRUE(swapper.started());
      for (int attempt = 0; attempt < 20 && os::exists_no_follow(tree); ++attempt) {
        removed += os::remove_all_at(*dir, "t", *made, tree).has_value();
      }
    }
    // Wherever the swapper left it, the outside folder is whole; ours is whatever is left.
    ASSERT_EQ(kvr_test::take_back_outside(outside, {tree}), outside_before) << "round " << round;
    fs::remove_all(tree);
  }
  std::printf("[ swap     ] 100 removals against a swapper, %d went whole, outside kept\n",
              removed);
}

// A walk opens what it listed by name; an entry swapped for a link or a special file
// in between must be refused there, not followed or read.
TEST_F(OsTest, OpensRelativeToAFolderNeverFollowTheLastStep) {
  ASSERT_TRUE(os::mkdir(root_ / "d", 0700));
  write_file(root_ / "d" / "f", "x");
  ASSERT_EQ(::symlink("d", (root_ / "ld").c_str()), 0);
  ASSERT_EQ(::symlink("d/f", (root_ / "lf").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ / "p").c_str(), 0600), 0);
  auto root = os::open_dir_at(nullptr, root_);
  ASSERT_TRUE(root);
  auto listed = os::list_dir_at(*root);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"d", "ld", "lf", "p"}));

  const struct {
    const char* name;
    bool folder;        // open_dir_at, else open_regular_at
    const char* error;  // nullptr: opens
  } cases[] = {
      {"d", true, nullptr},
      {"ld", true, "Not a directory (os error 20)"},  // the link itself is no folder
      {"d/f", true, "Not a directory (os error 20)"},
      {"d/f", false, nullptr},
      {"lf", false, "Too many levels of symbolic links (os error 40)"},
      {"p", false, "not a regular file"},
      {"d", false, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto opened = c.folder ? os::open_dir_at(&*root, c.name) : os::open_regular_at(*root, c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error().text();
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(OsTest, ReadFileRefusesNonRegularFilesWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto fifo = os::read_file(root_ / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "not a regular file");
  auto dir = os::read_file(root_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().os_code(), EISDIR);
  write_file(root_ / "f", std::string(200000, 'z'));
  auto f = os::read_file(root_ / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 200000u);
}

TEST_F(OsTest, CloseReportsItsOwnFault) {
  auto f = os::open(root_ / "c", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(f);
  fault::fail_nth(Call::Close, 1, EIO);
  EXPECT_FALSE(f->close());
  EXPECT_EQ(f->fd(), -1);  // released either way
}

}  // namespace
