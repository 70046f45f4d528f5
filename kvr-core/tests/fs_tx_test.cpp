/*
 * Tests the transactional file helpers by proving that refused or failed operations leave a
 * scratch folder exactly as it was. Equality of recursive snapshots of type, permission bits and
 * content is the proof. A fault layer counts each OS call by kind, can fail the nth call or always
 * refuse one, and can record the order of calls and their paths. Tests use it to fail every step
 * of an install in turn and to check the order of renames, flushes and removals. Fault state is
 * shared across the process, so tests reset it before injecting and again before checking the
 * disk.
 */
#include "kvr_core/fs_tx.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "kvr_core/os.hpp"
#include "scratch_support.hpp"

namespace os = kvr_core::os;
namespace fault = kvr_core::os::fault;
namespace fs_tx = kvr_core::fs_tx;
using os::Call;
using std::filesystem::path;

namespace {

// Everything under a folder: relative path -> type, mode and content. Two equal
// snapshots mean the disk is exactly as it was.
struct Entry {
  // Taken from lstat: 'f' regular file, 'd' directory, 'l' symbolic link, 'o' any other type such
  // as a fifo.
  char type;  // f, d, l, o
  // Only the permission, setuid, setgid and sticky bits (masked with 07777), so the file-type bits
  // never make two entries differ.
  mode_t mode;
  // Filled only for regular files; empty for folders, links and other entries.
  std::string content;
  // The defaulted comparison covers all three fields, so a mode change alone, such as 0640
  // becoming 0644, makes two snapshots unequal.
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Walks depth first and keys every entry by its path relative to root. A fatal ASSERT here returns
// only from this helper, leaving a partial snapshot, while the test is still marked failed.
void snapshot_into(const path& root, const path& rel, Snapshot& out) {
  auto names = os::list_dir(root / rel);
  ASSERT_TRUE(names) << (root / rel);
  for (const auto& name : *names) {
    const path r = rel / name;
    struct stat st {};
    // lstat rather than stat, so a link is recorded as a link and its target is neither read nor
    // entered.
    ASSERT_EQ(::lstat((root / r).c_str(), &st), 0);
    Entry e{'o', static_cast<mode_t>(st.st_mode & 07777), {}};
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.content = *os::read_file(root / r);
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
    }
    // Keys look like "a/b/m.json"; the root itself is never an entry, so its own mode is not
    // compared.
    out[r.string()] = e;
    // Only real directories are descended into; a link to a folder outside root adds one 'l' entry
    // and nothing below it.
    if (e.type == 'd') snapshot_into(root, r, out);
  }
}

Snapshot snapshot(const path& root) {
  Snapshot out;
  // An empty relative start keeps keys free of the root prefix, so snapshots of different roots
  // with the same layout compare equal.
  snapshot_into(root, "", out);
  return out;
}

// The umask can only be read by setting it, so it is swapped for 0 and put straight back. Example:
// with mask 022, umasked(0666) gives 0644.
mode_t umasked(mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

class FsTxTest : public scratch_test::ScratchDirTest {
 protected:
  FsTxTest() : ScratchDirTest("fstx") {}
  // The explicit chmod after writing makes the file end with exactly `mode`, whatever creation
  // applied, so tests can expect values like 0640.
  void write(const path& p, std::string_view bytes, mode_t mode = 0644) {
    ASSERT_NO_FATAL_FAILURE(scratch_test::write_file(p, bytes, mode));
    ASSERT_TRUE(os::chmod(p, mode));
  }
  // Occupies the next `count` hidden names of a label under parent.
  void occupy(const path& parent, std::string_view label, int count) {
    // Reads the shared counter without advancing it. With the counter at 5 and count 3, the names
    // for 5, 6 and 7 are created, so the next searches find them taken.
    const std::uint64_t next = fs_tx::UNIQUE_COUNTER.load();
    for (int i = 0; i < count; ++i) {
      write(parent / fs_tx::hidden_name(label, os::process_id(), next + i), "");
    }
  }
};

TEST_F(FsTxTest, HiddenNameJoinsLabelPidAndCounter) {
  // Leading dot, then label, process id and counter joined by hyphens.
  EXPECT_EQ(fs_tx::hidden_name("kvr-write", 812, 3), ".kvr-write-812-3");
}

// Three taken names are skipped, so the first free name is at counter next + 3; a dangling link
// counts as free because nothing is reachable through it.
TEST_F(FsTxTest, UnusedPathSkipsTakenNamesAndCountsDanglingLinksAsFree) {
  occupy(root_, "kvr-backup", 3);
  const std::uint64_t next = fs_tx::UNIQUE_COUNTER.load();
  auto p = fs_tx::unused_path(root_, "kvr-backup");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, root_ / fs_tx::hidden_name("kvr-backup", os::process_id(), next + 3));
  // The search only returns a name; the caller must still create the entry, and until then another
  // caller can pick the same name.
  EXPECT_FALSE(os::exists_no_follow(*p));  // reserves nothing

  // Read after the first search moved the counter, so the dangling link sits at exactly the first
  // name the second search tries.
  const std::uint64_t after = fs_tx::UNIQUE_COUNTER.load();
  const path dangling = root_ / fs_tx::hidden_name("kvr-x", os::process_id(), after);
  ASSERT_EQ(::symlink("/nonexistent/target", dangling.c_str()), 0);
  auto q = fs_tx::unused_path(root_, "kvr-x");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, dangling);
}

// Each allocator stops after a thousand taken names with its own message; install_file must also
// leave no partial work behind.
TEST_F(FsTxTest, SearchesGiveUpAfterAThousandTakenNames) {
  occupy(root_, "kvr-backup", 1000);
  auto p = fs_tx::unused_path(root_, "kvr-backup");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "could not allocate a private transaction path under " + root_.string());

  occupy(root_, "stage", 1000);
  auto d = fs_tx::create_unique_dir(root_, "stage");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "could not allocate a private staging directory under " + root_.string());

  ASSERT_TRUE(os::mkdir(root_ / "t", 0755));
  // The temporary file lives beside the target, so its names are occupied inside t, not in root_.
  occupy(root_ / "t", "kvr-write", 1000);
  const Snapshot was = snapshot(root_);
  auto i = fs_tx::install_file(root_ / "t" / "file.json", "{}");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().text(),
            "could not allocate a private temporary file under " + (root_ / "t").string());
  // Equal snapshots show the failed install created no folder, temporary file or backup.
  EXPECT_EQ(snapshot(root_), was);
}

TEST_F(FsTxTest, CreateUniqueDirCreatesTheParentChain) {
  // Neither a nor b exists; both are created before the unique folder inside b.
  auto d = fs_tx::create_unique_dir(root_ / "a" / "b", "soul_0123456789ab-kvr-stage");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->parent_path(), root_ / "a" / "b");
  // rfind(prefix, 0) == 0 is a prefix test: the label gets a leading dot and a hyphen before the
  // process id.
  EXPECT_EQ(d->filename().string().rfind(".soul_0123456789ab-kvr-stage-", 0), 0u);
  auto st = os::lstat(*d);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
}

// Missing ancestors are accepted; a folder, a link or a fifo at the target is refused as
// non-regular; a regular file or a link used as an ancestor is refused, naming the first such
// ancestor.
TEST_F(FsTxTest, PreflightAcceptsAndRefusesTargets) {
  write(root_ / "file", "x");
  ASSERT_TRUE(os::mkdir(root_ / "dir", 0755));
  ASSERT_EQ(::symlink((root_ / "file").c_str(), (root_ / "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink((root_ / "dir").c_str(), (root_ / "link-to-dir").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const std::string non_regular = "refusing non-regular marketplace path: ";
  const std::string below = "refusing marketplace path below a non-directory ancestor: ";
  const struct {
    path target;
    // The empty error marks a case that must be accepted.
    std::string error;  // empty: accepted
  } cases[] = {
      {root_ / "file", ""},
      {root_ / "missing" / "deep" / "m.json", ""},
      {root_ / "dir" / "new.json", ""},
      {root_ / "dir", non_regular + (root_ / "dir").string()},
      {root_ / "link-to-file", non_regular + (root_ / "link-to-file").string()},
      {root_ / "fifo", non_regular + (root_ / "fifo").string()},
      {root_ / "file" / "x" / "m.json", below + (root_ / "file").string()},
      {root_ / "link-to-dir" / "m.json", below + (root_ / "link-to-dir").string()},
  };
  for (const auto& c : cases) {
    auto r = fs_tx::preflight_file_target(c.target);
    if (c.error.empty()) {
      // The streamed message is only evaluated when the expectation fails, so r.error() is read
      // only when r really holds an error.
      EXPECT_TRUE(r) << c.target << ": " << r.error().text();
    } else {
      // ASSERT stops at the first wrongly accepted target before its missing error is read.
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Replacing a file keeps the old bytes in a hidden backup beside the target until commit deletes
// it.
TEST_F(FsTxTest, InstallOverExistingFileKeepsABackupUntilCommit) {
  const path target = root_ / "market.json";
  write(target, "old", 0640);
  auto install = fs_tx::install_file(target, "new");
  ASSERT_TRUE(install);
  ASSERT_TRUE(install->backup());
  EXPECT_EQ(install->backup()->parent_path(), root_);
  EXPECT_EQ(install->backup()->filename().string().rfind(".kvr-backup-", 0), 0u);
  EXPECT_EQ(*os::read_file(*install->backup()), "old");
  EXPECT_EQ(*os::read_file(target), "new");
  EXPECT_EQ(os::stat(target)->st_mode & 07777, 0640u);  // mode carried over
  const path backup = *install->backup();
  // commit consumes the installation, hence std::move; install must not be used afterwards.
  ASSERT_TRUE(std::move(*install).commit());
  EXPECT_FALSE(os::exists_no_follow(backup));
  // One entry left: the target alone, with no temporary file and no backup.
  EXPECT_EQ(snapshot(root_).size(), 1u);
}

// Rollback restores the old bytes and mode 0600. For a fresh install below missing folders, it
// also removes every folder the install created.
TEST_F(FsTxTest, RollbackRestoresContentModeAndFolders) {
  write(root_ / "m.json", "old", 0600);
  auto replaced = fs_tx::install_file(root_ / "m.json", "new");
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(std::move(*replaced).rollback());
  EXPECT_EQ(*os::read_file(root_ / "m.json"), "old");
  EXPECT_EQ(os::stat(root_ / "m.json")->st_mode & 07777, 0600u);
  EXPECT_EQ(snapshot(root_).size(), 1u);

  const path deep = root_ / "a" / "b" / "c" / "m.json";
  auto fresh = fs_tx::install_file(deep, "{}");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->backup());
  const std::vector<path> want{root_ / "a" / "b" / "c", root_ / "a" / "b", root_ / "a"};
  // Deepest folder first, so removing them in this order empties each parent before it is reached.
  EXPECT_EQ(fresh->created_dirs(), want);
  // With no old file to copy the mode from, a new file gets 0666 minus the umask.
  EXPECT_EQ(os::stat(deep)->st_mode & 07777, umasked(0666));
  ASSERT_TRUE(std::move(*fresh).rollback());
  // The whole chain a/b/c is gone after rollback, not just the file.
  EXPECT_FALSE(os::exists_no_follow(root_ / "a"));
}

// Rollback still moves the backup into place when the installed target has already been deleted by
// someone else.
TEST_F(FsTxTest, RollbackAfterTargetVanishedStillRestoresTheBackup) {
  write(root_ / "m.json", "old");
  auto install = fs_tx::install_file(root_ / "m.json", "new");
  ASSERT_TRUE(install);
  ASSERT_TRUE(os::unlink(root_ / "m.json"));
  EXPECT_TRUE(std::move(*install).rollback());
  EXPECT_EQ(*os::read_file(root_ / "m.json"), "old");
}

TEST_F(FsTxTest, CommitWithoutBackupTouchesNothingAndAVanishedBackupIsAnError) {
  auto fresh = fs_tx::install_file(root_ / "n.json", "x");
  ASSERT_TRUE(fresh);
  // Counts every unlink made through the os layer; an unchanged count proves a commit without
  // backup issues none.
  const auto unlinks = fault::calls_made(Call::Unlink);
  EXPECT_TRUE(std::move(*fresh).commit());
  EXPECT_EQ(fault::calls_made(Call::Unlink), unlinks);

  auto replaced = fs_tx::install_file(root_ / "n.json", "y");
  ASSERT_TRUE(replaced);
  // The backup is deleted behind the installation's back, so commit's own unlink of it fails.
  ASSERT_TRUE(os::unlink(*replaced->backup()));
  auto committed = std::move(*replaced).commit();
  ASSERT_FALSE(committed);
  // Error text is the system message followed by "(os error N)".
  EXPECT_EQ(committed.error().text(), "No such file or directory (os error 2)");
}

// Each refused target must be rejected before anything is written, so the snapshot stays the same.
TEST_F(FsTxTest, RefusedTargetsChangeNothing) {
  ASSERT_TRUE(os::mkdir(root_ / "dir", 0755));
  write(root_ / "real", "x");
  ASSERT_EQ(::symlink((root_ / "real").c_str(), (root_ / "link").c_str()), 0);
  const Snapshot was = snapshot(root_);
  EXPECT_FALSE(fs_tx::install_file(root_ / "dir", "x"));
  EXPECT_FALSE(fs_tx::install_file(root_ / "link", "x"));
  EXPECT_FALSE(fs_tx::install_file(root_ / "real" / "below" / "f", "x"));
  EXPECT_EQ(snapshot(root_), was);
  auto no_parent = fs_tx::install_file("/", "x");
  ASSERT_FALSE(no_parent);
  // "/" has no parent folder to hold a temporary file, so it is refused with its own message.
  EXPECT_EQ(no_parent.error().text(), "file has no parent: /");
}

// Installs "new" at `target` (below `work`); the error of a failed install. The
// installation is dropped, which changes nothing on disk.
using Installer = std::function<kvr_core::Result<void>(const path& work, const path& target)>;

// work is unused here; install_file works from the full target path.
kvr_core::Result<void> install_replacing(const path&, const path& target) {
  KVR_TRY(fs_tx::install_file(target, "new"));
  return {};
}

// The create-only install below the open folder `work`; dropping it keeps the file.
kvr_core::Result<void> install_new_below(const path& work, const path& target) {
  // The target is made relative to work, for example work/x/y/m.json becomes x/y/m.json.
  KVR_ASSIGN(const os::File dir, os::open(work, O_RDONLY | O_DIRECTORY));
  KVR_TRY(fs_tx::install_new_file_at(dir, work, target.lexically_relative(work), "new"));
  return {};
}

// Every failing call inside install_file (and the create-only install below a folder)
// leaves the disk exactly as it was; a call whose failure is tolerated leaves the
// finished installation.
TEST_F(FsTxTest, EveryFailingStepOfInstallUndoesItsWork) {
  // Every kind of OS call an install may make; each one is failed at each of its occurrences in
  // turn.
  const Call kinds[] = {Call::Open,     Call::Write,  Call::Fsync,  Call::Close,
                        Call::Mkdir,    Call::Chmod,  Call::Rename, Call::Stat,
                        Call::Lstat,    Call::Unlink, Call::Link,   Call::RenameNoReplace,
                        Call::FsyncPath};
  const struct {
    const char* name;
    // true puts the target straight in work; false puts it two missing folders deep so folder
    // creation and flushing are exercised.
    bool existing;  // replace a file, or create one below missing folders
    Installer install;
  } scenarios[] = {{"replace", true, install_replacing},
                   {"fresh", false, install_replacing},
                   {"create-only", false, install_new_below}};
  for (const auto& scenario : scenarios) {
    const path work = root_ / scenario.name;
    const path target = scenario.existing ? work / "m.json" : work / "x" / "y" / "m.json";
    // Rebuilds work from nothing before every run, so each injected failure starts from the same
    // disk; the remove_all result is ignored because work is absent on the first run.
    const auto prepare = [&] {
      (void)os::remove_all(work);
      ASSERT_TRUE(os::mkdir(work, 0755));
      if (scenario.existing) write(target, "old", 0640);
    };
    for (Call kind : kinds) {
      prepare();
      fault::reset();
      // A clean run counts how often this kind is called; a kind with zero calls skips the inner
      // loop.
      ASSERT_TRUE(scenario.install(work, target));
      const auto calls = fault::calls_made(kind);
      for (std::uint64_t n = 1; n <= calls; ++n) {
        prepare();
        const Snapshot before = snapshot(work);
        fault::reset();
        // Only the nth call of this kind fails, with EIO; earlier and later calls succeed.
        fault::fail_nth(kind, static_cast<int>(n), EIO);
        auto installed = scenario.install(work, target);
        // Cleared at once so the snapshot and reads below run without injected failures.
        fault::reset();
        // A failure that the install tolerates still yields success, and then the new content must
        // be in place.
        if (!installed) {
          EXPECT_EQ(installed.error().text(), "Input/output error (os error 5)");
          EXPECT_EQ(snapshot(work), before)
              << scenario.name << " kind " << static_cast<int>(kind) << " call " << n;
        } else {
          EXPECT_EQ(*os::read_file(target), "new");
        }
      }
    }
  }
}

// The create-only installation never replaces a file that appeared after a preflight,
// with or without create-only renames, and leaves no temporary file behind.
TEST_F(FsTxTest, CreateOnlyInstallRefusesATakenNameAndFlushesItsFolders) {
  const struct {
    const char* name;
    // A nonzero value makes the first create-only rename fail with it, forcing the other way of
    // creating without replacing.
    int rename_error;  // 0: the file system renames create-only
  } cases[] = {{"renameat2", 0}, {"link fallback", EINVAL}};
  for (const auto& c : cases) {
    const path work = root_ / "c" / c.name;
    ASSERT_TRUE(os::mkdir_all(work));
    write(work / "taken.json", "theirs", 0640);
    const Snapshot before = snapshot(work);
    const auto dir = os::open(work, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    fault::reset();
    if (c.rename_error) fault::fail_nth(Call::RenameNoReplace, 1, c.rename_error);
    auto taken = fs_tx::install_new_file_at(*dir, work, "taken.json", "mine");
    ASSERT_FALSE(taken) << c.name;
    // The taken name must fail with EEXIST and leave "theirs" with mode 0640 and no temporary
    // file.
    EXPECT_EQ(taken.error().os_code(), EEXIST) << c.name;
    EXPECT_EQ(snapshot(work), before) << c.name;

    fault::reset();
    if (c.rename_error) fault::fail_nth(Call::RenameNoReplace, 1, c.rename_error);
    // Records calls only for the fresh install, whose flush order is checked below.
    fault::record_calls(true);
    auto fresh = fs_tx::install_new_file_at(*dir, work, "new/m.json", "mine");
    const auto calls = fault::recorded_calls();
    fault::record_calls(false);
    ASSERT_TRUE(fresh) << c.name;
    EXPECT_EQ(*os::read_file(work / "new" / "m.json"), "mine");
    // Only m.json is in the new folder, so the temporary file was renamed or removed.
    EXPECT_EQ(*os::list_dir(work / "new"), std::vector<std::string>{"m.json"}) << c.name;
    // Both folders that received a name are flushed after it, the new one first.
    std::vector<std::string> flushed;
    // Keeps only folder flushes, in the order they were made.
    for (const auto& call : calls)
      if (call.call == Call::FsyncPath) flushed.push_back(call.path);
    EXPECT_EQ(flushed, (std::vector<std::string>{(work / "new").string(), work.string()}))
        << c.name;
  }
}

// A create-only install rolled back after another file took its name (its folder
// swapped, say) leaves that file alone; its own file it deletes.
TEST_F(FsTxTest, CreateOnlyRollbackDeletesOnlyTheFileItInstalled) {
  const path work = root_ / "r";
  ASSERT_TRUE(os::mkdir(work, 0755));
  const auto dir = os::open(work, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // This installation is used through ->, and its rollback is called without moving it.
  auto replaced = fs_tx::install_new_file_at(*dir, work, "m.json", "mine");
  ASSERT_TRUE(replaced);
  write(work / "theirs.json", "theirs", 0644);
  // A different file now holds the installed name.
  ASSERT_TRUE(os::rename(work / "theirs.json", work / "m.json"));
  EXPECT_TRUE(replaced->rollback());
  // "theirs" survives, so rollback does not delete by name alone when the file there is not the
  // one it wrote.
  EXPECT_EQ(*os::read_file(work / "m.json"), "theirs");

  ASSERT_TRUE(os::unlink(work / "m.json"));
  auto own = fs_tx::install_new_file_at(*dir, work, "m.json", "mine");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->rollback());
  EXPECT_FALSE(os::exists_no_follow(work / "m.json"));
}

// Below an open folder: the file and the folders it made are reached through the
// descriptors the install holds. With `a` swapped for a link to an outside folder that
// holds the same names, the installed file and its folders (now under the swapped
// name) are removed and the outside is left as it was; a second rollback does nothing.
TEST_F(FsTxTest, CreateOnlyInstallBelowAnOpenFolderRollsBackOnlyWhatItMade) {
  // outside holds b/m.json, the same relative names the install will create under a.
  const path work = root_ / "at";
  const path outside = root_ / "outside";
  ASSERT_TRUE(os::mkdir_all(work));
  ASSERT_TRUE(os::mkdir_all(outside / "b"));
  write(outside / "b" / "m.json", "theirs", 0644);
  auto dir = os::open(work, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // The value reports whether a file already sits at the target: false before the install and true
  // after it.
  ASSERT_FALSE(*fs_tx::preflight_file_target_at(*dir, work, "a/b/m.json"));
  fault::record_calls(true);
  auto made = fs_tx::install_new_file_at(*dir, work, "a/b/m.json", "mine");
  const auto calls = fault::recorded_calls();
  fault::record_calls(false);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->target(), work / "a/b/m.json");
  EXPECT_EQ(*os::read_file(work / "a/b/m.json"), "mine");
  EXPECT_TRUE(*fs_tx::preflight_file_target_at(*dir, work, "a/b/m.json"));
  std::vector<std::string> flushed;
  for (const auto& call : calls)
    if (call.call == Call::FsyncPath) flushed.push_back(call.path);
  // Flushed deepest first: a/b, then a, then work.
  EXPECT_EQ(flushed, (std::vector<std::string>{(work / "a/b").string(), (work / "a").string(),
                                               work.string()}));
  // A second create-only install at the same name must fail with EEXIST.
  auto taken = fs_tx::install_new_file_at(*dir, work, "a/b/m.json", "again");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_code(), EEXIST);

  // The folder the install made moves to "moved", and a becomes a link to outside, which holds the
  // same names.
  ASSERT_TRUE(os::rename(work / "a", work / "moved"));
  std::filesystem::create_directory_symlink(outside, work / "a");
  const Snapshot outside_before = snapshot(outside);
  // Walking through the open folder, the link at a is now refused as a non-directory ancestor.
  const auto refused = fs_tx::preflight_file_target_at(*dir, work, "a/b/m.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "refusing marketplace path below a non-directory ancestor: " + (work / "a").string());
  // Rollback reaches its file and folders through the descriptors it holds, not through a; calling
  // it twice must succeed and change nothing more.
  EXPECT_TRUE(made->rollback());
  EXPECT_TRUE(made->rollback());
  EXPECT_EQ(snapshot(outside), outside_before);
  // The link a and the folder moved remain, and moved is empty; nothing under outside changed.
  EXPECT_EQ(*os::list_dir(work), (std::vector<std::string>{"a", "moved"}));
  EXPECT_TRUE(os::list_dir(work / "moved")->empty());
}

// A published folder leaves its final name before anything in it is removed: a create-only
// rename to a hidden name of the label beside it, the flush of the folder, then the
// removal there; so a stop at any step leaves it whole under its name or gone from it.
// Anything else at the name stays; a flush that fails puts the folder back.
TEST_F(FsTxTest, RemovingAPublishedFolderTakesItOutOfItsNameFirst) {
  const auto dir = os::open(root_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // Builds name/sub/f and name/g and returns the folder's lstat, whose identity the removal
  // checks.
  const auto publish = [&](const path& name) {
    EXPECT_TRUE(os::mkdir_all(root_ / name / "sub"));
    write(root_ / name / "sub" / "f", "x");
    write(root_ / name / "g", "y");
    return *os::lstat(root_ / name);
  };
  // Two passes: the create-only rename as the system provides it, and with that rename refused
  // with EINVAL so a plain rename is used.
  for (const bool create_only : {true, false}) {
    SCOPED_TRACE(create_only ? "create-only rename" : "rename checked absent");
    const struct stat made = publish("pkg");
    fault::reset();
    if (!create_only) fault::refuse_always(Call::RenameNoReplace, EINVAL);
    fault::record_calls(true);
    ASSERT_TRUE(fs_tx::remove_published_dir_at(*dir, root_, "pkg", made, "lbl"));
    const auto calls = fault::recorded_calls();
    fault::record_calls(false);
    fault::reset();
    // Both the folder and its hidden name are gone afterwards.
    EXPECT_TRUE(os::list_dir(root_)->empty());
    // The rename (create-only where it can be), the flush, then only removals below the
    // hidden name.
    std::vector<fault::CallRecord> named_calls;
    // Open calls are dropped so that only steps on named paths are checked in order.
    for (const auto& call : calls)
      if (call.call != Call::Open) named_calls.push_back(call);
    std::vector<Call> kinds;
    for (const auto& call : named_calls) kinds.push_back(call.call);
    const Call rename = create_only ? Call::RenameNoReplace : Call::Rename;
    const auto renamed = std::find(kinds.begin(), kinds.end(), rename);
    ASSERT_NE(renamed, kinds.end());
    // kinds was built one for one from named_calls, so an offset in one is the same call in the
    // other.
    const auto& named = named_calls[static_cast<std::size_t>(renamed - kinds.begin())];
    EXPECT_EQ(named.path, (root_ / "pkg").string());
    // The rename's destination is the hidden name; every removal must happen below it.
    const path hidden = named.to;
    EXPECT_TRUE(fs_tx::is_hidden_name_of(hidden.filename().string(), "lbl")) << hidden;
    // The flush of root_ must come right after the rename, before any removal.
    ASSERT_EQ(*std::next(renamed), Call::FsyncPath);
    EXPECT_EQ(named_calls[static_cast<std::size_t>(renamed - kinds.begin()) + 1].path,
              root_.string());
    std::size_t removals = 0;
    for (auto it = std::next(renamed, 2); it != kinds.end(); ++it) {
      const auto& call = named_calls[static_cast<std::size_t>(it - kinds.begin())];
      // RemoveAll entries are skipped; only the single unlinks and rmdirs are counted.
      if (call.call == Call::RemoveAll) continue;
      ++removals;
      EXPECT_TRUE(call.call == Call::Unlink || call.call == Call::Rmdir);
      EXPECT_EQ(call.path.rfind(hidden.string(), 0), 0u) << call.path;
    }
    EXPECT_EQ(removals, 4u);  // f, sub, g, the folder
  }

  // Something else at the name, or nothing: untouched, and success for nothing.
  const struct stat made = publish("pkg");
  // The first pkg moves to "mine", so a new pkg at the name has a different identity from `made`.
  ASSERT_TRUE(os::rename(root_ / "pkg", root_ / "mine"));
  publish("pkg");
  const Snapshot before = snapshot(root_);
  auto other = fs_tx::remove_published_dir_at(*dir, root_, "pkg", made, "lbl");
  ASSERT_FALSE(other);
  // A different folder at the name is refused with EEXIST and left untouched.
  EXPECT_EQ(other.error().os_code(), EEXIST);
  EXPECT_EQ(snapshot(root_), before);
  // Nothing at the name counts as already removed and succeeds.
  EXPECT_TRUE(fs_tx::remove_published_dir_at(*dir, root_, "gone", made, "lbl"));

  // A flush that fails: the folder is back under its name, whole, and the error returned.
  const struct stat ours = *os::lstat(root_ / "mine");
  // Failing the first folder flush must rename the folder back to "mine" and return EIO.
  fault::fail_nth(Call::FsyncPath, 1, EIO);
  auto unflushed = fs_tx::remove_published_dir_at(*dir, root_, "mine", ours, "lbl");
  fault::reset();
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().os_code(), EIO);
  // `before` holds both mine and pkg, so equality shows mine is back, whole and unchanged.
  EXPECT_EQ(snapshot(root_), before);
}

// Entries move in byte order of their names: bedrock.lock.json, ledger.jsonl, receipt.json,
// soul.md.
TEST_F(FsTxTest, MoveDirContentsGoesInByteOrderAndStopsAtTheFirstFailure) {
  const path from = root_ / "from";
  const path to = root_ / "to";
  ASSERT_TRUE(os::mkdir(from, 0700));
  ASSERT_TRUE(os::mkdir(to, 0700));
  EXPECT_TRUE(fs_tx::move_dir_contents(from, to));  // empty is fine

  for (const char* n : {"soul.md", "receipt.json", "ledger.jsonl", "bedrock.lock.json"})
    write(from / n, n);
  // The third rename fails, so the first two names move and the remaining two stay in from.
  fault::fail_nth(Call::Rename, 3, EXDEV);
  auto moved = fs_tx::move_dir_contents(from, to);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().os_code(), EXDEV);
  EXPECT_EQ(*os::list_dir(to), (std::vector<std::string>{"bedrock.lock.json", "ledger.jsonl"}));
  EXPECT_EQ(*os::list_dir(from), (std::vector<std::string>{"receipt.json", "soul.md"}));

  // A second call finishes the job from where the first one stopped.
  ASSERT_TRUE(fs_tx::move_dir_contents(from, to));
  EXPECT_TRUE(os::list_dir(from)->empty());
  EXPECT_EQ(os::list_dir(to)->size(), 4u);
  // A missing source folder is an error.
  EXPECT_FALSE(fs_tx::move_dir_contents(root_ / "absent", to));
}

// Folders are tried in the given order: b goes before a, so a is empty when reached. c keeps its
// file, and the missing "nope" is passed over.
TEST_F(FsTxTest, RemoveEmptyDirsLeavesNonEmptyOnes) {
  ASSERT_TRUE(os::mkdir_all(root_ / "a" / "b"));
  ASSERT_TRUE(os::mkdir_all(root_ / "c"));
  write(root_ / "c" / "f", "x");
  const std::vector<path> dirs{root_ / "a" / "b", root_ / "a", root_ / "c", root_ / "nope"};
  fs_tx::remove_empty_dirs(dirs);
  EXPECT_FALSE(os::exists_no_follow(root_ / "a"));
  EXPECT_TRUE(os::exists_no_follow(root_ / "c" / "f"));
}

}  // namespace
