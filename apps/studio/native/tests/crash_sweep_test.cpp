// What killed processes and racing processes leave on disk, on a file system with
// create-only renames and on one that refuses them (NFS, 9p, FUSE: the fault seam refuses
// every RENAME_NOREPLACE with EINVAL). A child process runs an operation with the fault
// seam set to kill it (SIGKILL) at its N-th call that changes or flushes the disk, for
// every N in turn; the parent then inspects the disk: a package, plugin, marketplace file
// or card is either absent or complete, earlier state is untouched, and a retry succeeds
// whenever no complete result exists (or, for an export, names what is in the way).
// Several processes exporting into one folder at once: at most one answers ok, and its
// plugin is what every marketplace file lists. A process verifying while another seals
// sees the package missing or verified, never failed. And the order of flushes in the
// seam's call record: everything published is flushed before it gets its name, and the
// receiving folder after.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/verify.hpp"
#include "race_support.hpp"
#include "sweep_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace fault = kvr_core::os::fault;
using kvr_core::os::Call;
using sweep::Outcome;
using sweep::Tree;

const std::vector<std::string> ALL4 = {"codex", "claude-code", "vscode", "cursor"};

// The file system's side of a run: with create-only renames, or refusing them.
void as_file_system(bool refuses_create_only_rename) {
  if (refuses_create_only_rename) fault::refuse_always(Call::RenameNoReplace, EINVAL);
}

// Runs `operation` in a child process; returns its wait status.
int in_child(const std::function<int()>& operation) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(operation());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct CrashCase {
  const char* name;
  std::function<void(const fs::path& run)> prepare;
  std::function<Outcome(const fs::path& run)> operate;
  // Inspects the disk after a kill against the states before and after a complete run;
  // returns what is wrong ("" when nothing) and names the state found in `state`.
  std::function<std::string(const fs::path& run, const Tree& before, const Tree& complete,
                            std::string& state)>
      inspect;
  // For an operation that publishes, then fails and takes its result back: the same
  // operation without the fault. The complete state is what it leaves, since a kill
  // before or during the rollback may leave that result whole; the unkilled operation is
  // refused.
  std::function<Outcome(const fs::path& run)> whole = nullptr;
};

// The marketplace step that fails after the plugin is published: the first marketplace
// file's create-only naming (its rename, or the link where renames cannot be create-only).
Outcome export_failing_after_publication(const fs::path& run) {
  fault::fail_nth(Call::RenameNoReplace, 2, EIO);
  fault::fail_nth(Call::Link, 1, EIO);
  return sweep::export_universal(run, sweep::soul_id_of(run), run / "out");
}

// The Read call of a seal that reads the sealed soul.md back (its last read), counted
// once in a seal of its own.
std::uint64_t readback_read() {
  static const std::uint64_t number = [] {
    sweep::ScratchDir scratch("kvr-probe", /*in_memory=*/true);
    fault::reset();
    EXPECT_TRUE(sweep::seal(scratch.path(), "Weir").ok());
    const std::uint64_t reads = fault::calls_made(Call::Read);
    fault::reset();
    return reads;
  }();
  return number;
}

// A seal whose read-back fails after the package is published: the seal takes it back.
Outcome seal_failing_after_publication(const fs::path& run) {
  fault::fail_nth(Call::Read, static_cast<int>(readback_read()), EIO);
  return sweep::seal(run, "Weir");
}

// A package folder is absent, or complete and verifying; then a later seal of the same
// draft succeeds exactly when no package is there.
std::string inspect_seal(const fs::path& run, const Tree& before, const Tree& complete,
                         std::string& state) {
  std::string soul_id;  // the package the complete run added
  for (const auto& [path, entry] : complete) {
    if (path.rfind("app/souls/soul_", 0) == 0 && path.find('/', 10) == std::string::npos &&
        !before.count(path))
      soul_id = path.substr(10);
  }
  const fs::path package = run / "app/souls" / soul_id;
  const bool present = fs::exists(fs::symlink_status(package));
  if (present) {
    const auto verified = kvr_core::verify::soul_verify(soul_id, run / "app/souls");
    if (!verified.ok) return "package present but " + verified.verdict + ": " + verified.message;
  }
  state = present ? "package complete, retry refused" : "no package, retry ok";
  const Outcome again = sweep::seal(run, "Weir");
  if (present && again.ok()) return "a second seal succeeded over a complete package";
  if (!present && !again.ok()) return "a later seal was refused: " + again.message();
  return "";
}

std::string inspect_export(const fs::path& run, const Tree&, const Tree& complete,
                           std::string& state) {
  const fs::path plugin = run / "out/plugins/weir";
  const bool present = fs::exists(fs::symlink_status(plugin));
  if (present) {
    const auto verified = kvr_core::plugin::verify_plugin(plugin, ALL4);
    if (!verified.ok) return "plugin present but " + verified.message;
  }
  int files = 0;
  for (const std::string& m : sweep::marketplace_paths()) {
    const fs::path file = run / "out" / m;
    if (!fs::exists(fs::symlink_status(file))) continue;
    ++files;
    if (sweep::snapshot(run).at("out/" + m) != complete.at("out/" + m))
      return "marketplace file not whole: " + m;
  }
  if (files > 0 && !present) return "marketplace files without their plugin";
  state = std::string(present ? "plugin complete" : "no plugin") + ", " + std::to_string(files) +
          "/3 marketplace files";
  // The retry into the same folder: it succeeds unless a plugin stands there, and then
  // names it.
  const Outcome again = sweep::export_universal(run, sweep::soul_id_of(run), run / "out");
  if (!present && !again.ok()) return "a later export was refused: " + again.message();
  if (present && (again.ok() || again.message().find("plugins/weir") == std::string::npos))
    return "the retry over a plugin did not name it: " + again.message();
  state += present ? ", retry names it" : ", retry ok";
  return "";
}

std::string inspect_card(const fs::path& run, const Tree&, const Tree& complete,
                         std::string& state) {
  const std::string card = "cards/weir-card.json";
  const Tree now = sweep::snapshot(run);
  const bool present = now.count(card) > 0;
  if (present && now.at(card) != complete.at(card)) return "card not whole";
  state = present ? "card whole" : "no card, retry ok";
  if (!present) {
    const Outcome again = sweep::save_card(run, sweep::soul_id_of(run), run / card);
    if (!again.ok()) return "a later card save failed: " + again.message();
  }
  return "";
}

std::vector<CrashCase> crash_cases() {
  return {
      {"seal into fresh storage", [](const fs::path&) {},
       [](const fs::path& run) { return sweep::seal(run, "Weir"); }, inspect_seal},
      {"seal beside another package",
       [](const fs::path& run) { ASSERT_TRUE(sweep::seal(run, "Other").ok()); },
       [](const fs::path& run) { return sweep::seal(run, "Weir"); }, inspect_seal},
      {"universal export",
       [](const fs::path& run) {
         ASSERT_TRUE(sweep::seal(run, "Weir").ok());
         fs::create_directory(run / "out");
       },
       [](const fs::path& run) {
         return sweep::export_universal(run, sweep::soul_id_of(run), run / "out");
       },
       inspect_export},
      {"card save",
       [](const fs::path& run) {
         ASSERT_TRUE(sweep::seal(run, "Weir").ok());
         fs::create_directory(run / "cards");
         sweep::write_bytes(run / "cards/keep.json", "{}\n");
       },
       [](const fs::path& run) {
         return sweep::save_card(run, sweep::soul_id_of(run), run / "cards/weir-card.json");
       },
       inspect_card},
      {"plugin rollback after a failed marketplace step",
       [](const fs::path& run) {
         ASSERT_TRUE(sweep::seal(run, "Weir").ok());
         fs::create_directory(run / "out");
       },
       export_failing_after_publication, inspect_export,
       [](const fs::path& run) {
         return sweep::export_universal(run, sweep::soul_id_of(run), run / "out");
       }},
      {"package rollback after a failed read-back", [](const fs::path&) { (void)readback_read(); },
       seal_failing_after_publication, inspect_seal,
       [](const fs::path& run) { return sweep::seal(run, "Weir"); }},
  };
}

// The parameter: the operation (crash_cases), and whether the file system refuses
// create-only renames.
class CrashSweep : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Kills the operation at each of its stop points in turn (in `base` when given, else on
// tmpfs) and judges what each kill left; prints the states found.
void sweep_kills(const CrashCase& c, bool refuses, const std::optional<fs::path>& base,
                 const char* where) {
  const sweep::RunFolder folder("kvr-crash", c.prepare, base);
  const fs::path& run = folder.path();

  folder.fresh();
  const Tree before = sweep::snapshot(run);
  const bool rolls_back = c.whole != nullptr;
  Tree complete;
  if (rolls_back) {
    fault::reset();
    as_file_system(refuses);
    ASSERT_TRUE(c.whole(run).ok());
    complete = sweep::snapshot(run);
    folder.fresh();
  }
  fault::reset();
  as_file_system(refuses);
  const Outcome unkilled = c.operate(run);
  ASSERT_EQ(unkilled.ok(), !rolls_back) << unkilled.message();
  const std::uint64_t changes = fault::stop_points();
  fault::reset();
  if (!rolls_back) complete = sweep::snapshot(run);
  // A rollback leaves nothing of what it published, not even under a hidden name.
  if (rolls_back) {
    for (const auto& path : sweep::added_or_changed(before, sweep::snapshot(run)))
      EXPECT_FALSE(sweep::is_temporary_path(path)) << "the rollback left " << path;
  }

  std::map<std::string, int> states;
  int leftovers = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LE(n, changes + 1)
        << "the operation passes more stop points in a child than in the parent";
    folder.fresh();
    const int status = in_child([&] {
      fault::reset();
      as_file_system(refuses);
      fault::stop_at(n);
      return c.operate(run).ok() ? 0 : 1;
    });
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), rolls_back ? 1 : 0) << "the unkilled run ended otherwise";
      EXPECT_EQ(n, changes + 1);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const Tree after = sweep::snapshot(run);
    // Everything that stood before is still there, byte for byte.
    for (const auto& [path, entry] : before) {
      auto it = after.find(path);
      EXPECT_TRUE(it != after.end() && it->second == entry)
          << "kill at change " << n << " touched " << path;
    }
    // A kill may leave hidden temporaries (staging folders, temporary files); nothing
    // else may appear that the complete result does not hold.
    bool left = false;
    for (const auto& path : sweep::added_or_changed(before, after)) {
      if (complete.count(path)) continue;
      if (sweep::is_temporary_path(path)) {
        left = true;
        continue;
      }
      ADD_FAILURE() << "kill at change " << n << " left " << path;
    }
    leftovers += left;
    std::string state;
    fault::reset();
    as_file_system(refuses);  // the retries run on the same file system
    const std::string problem = c.inspect(run, before, complete, state);
    fault::reset();
    EXPECT_EQ(problem, "") << "kill at change " << n << "\n" << sweep::describe(after);
    ++states[state + (left ? " (+ hidden temporaries)" : "")];
  }
  std::string tally;
  for (const auto& [state, count] : states)
    tally += "\n    " + std::to_string(count) + "x " + state;
  std::printf("[ crash    ] %s%s: %llu stop points swept, %d left hidden temporaries:%s\n", c.name,
              where, static_cast<unsigned long long>(changes), leftovers, tally.c_str());
}

TEST_P(CrashSweep, AKillAtAnyDiskChangeLeavesNothingOrTheWhole) {
  const auto [index, refuses] = GetParam();
  const CrashCase c = crash_cases()[static_cast<std::size_t>(index)];
  SCOPED_TRACE(c.name);
  sweep_kills(c, refuses, std::nullopt, refuses ? " (create-only rename refused)" : "");
}

std::string crash_test_name(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
  static const char* const names[] = {"SealFreshStorage", "SealBesideAnother", "UniversalExport",
                                      "CardSave",         "PluginRollback",    "PackageRollback"};
  return std::string(names[std::get<0>(info.param)]) +
         (std::get<1>(info.param) ? "WithoutCreateOnlyRename" : "");
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSweep,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Bool()),
                         crash_test_name);

// A real FUSE mount (bindfs over a scratch folder, run in the foreground as a child of
// the test), where RENAME_NOREPLACE is refused by the file system itself. `reason` says
// why there is none (no bindfs, no /dev/fuse, the mount did not come up).
class FuseMount {
 public:
  FuseMount() : scratch_("kvr-fuse") {
    const fs::path source = scratch_.path() / "source";
    fs::create_directories(source);
    fs::create_directories(mount_);
    const std::string bindfs = find_program("bindfs");
    if (bindfs.empty()) {
      reason = "bindfs is not installed";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason = "no usable /dev/fuse";
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::execl(bindfs.c_str(), "bindfs", "-f", source.c_str(), mount_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Bounded wait for the mount to appear.
    for (int i = 0; i < 200 && !mounted(); ++i) {
      if (::waitpid(child_, nullptr, WNOHANG) == child_) {
        child_ = -1;
        break;
      }
      ::usleep(25'000);
    }
    if (!mounted()) reason = "the bindfs mount did not come up";
  }
  ~FuseMount() {
    if (mounted()) {
      if (::umount2(mount_.c_str(), MNT_DETACH) != 0) {
        const std::string fusermount = find_program("fusermount3");
        if (!fusermount.empty()) {
          in_child([&] {
            ::execl(fusermount.c_str(), "fusermount3", "-u", mount_.c_str(),
                    static_cast<char*>(nullptr));
            return 127;
          });
        }
      }
    }
    if (child_ > 0) {
      for (int i = 0; i < 200 && ::waitpid(child_, nullptr, WNOHANG) == 0; ++i) ::usleep(25'000);
      if (::kill(child_, SIGKILL) == 0) (void)::waitpid(child_, nullptr, 0);
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  const fs::path& path() const { return mount_; }
  std::string reason;

 private:
  static std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
    return {};
  }
  bool mounted() const {
    struct statfs info {};
    constexpr long FUSE_MAGIC = 0x65735546;
    return ::statfs(mount_.c_str(), &info) == 0 && info.f_type == FUSE_MAGIC;
  }
  sweep::ScratchDir scratch_;
  fs::path mount_ = scratch_.path() / "mount";
  pid_t child_ = -1;
};

// The seal, export and card kill sweeps once more on a real FUSE mount (skipped where the
// machine has none).
TEST(FuseMountSweep, AKillOnARealMountWithoutCreateOnlyRenameLeavesNothingOrTheWhole) {
  const FuseMount mount;
  if (!mount.reason.empty()) GTEST_SKIP() << mount.reason;
  // The mount itself refuses the create-only rename, as the sweep means it to.
  fs::create_directory(mount.path() / "a");
  const int refused = ::renameat2(AT_FDCWD, (mount.path() / "a").c_str(), AT_FDCWD,
                                  (mount.path() / "b").c_str(), RENAME_NOREPLACE) != 0
                          ? errno
                          : 0;
  fs::remove_all(mount.path() / "a");
  fs::remove_all(mount.path() / "b");
  std::printf("[ fuse     ] RENAME_NOREPLACE on the bindfs mount: %s\n",
              refused != 0 ? std::strerror(refused) : "supported");
  for (int index : {0, 2, 3}) {
    const CrashCase c = crash_cases()[static_cast<std::size_t>(index)];
    SCOPED_TRACE(c.name);
    sweep_kills(c, false, mount.path(), " (bindfs mount)");
  }
}

// The plugin names a marketplace file lists; empty when it is not a whole JSON file.
std::vector<std::string> listed_plugins(const fs::path& file) {
  std::vector<std::string> names;
  auto parsed = json::parse(sweep::read_bytes(file));
  if (!parsed || !parsed->is_object() || !parsed->contains("plugins")) return names;
  for (const auto& entry : (*parsed)["plugins"])
    names.push_back(entry.value("name", std::string()));
  return names;
}

// Starts one child per operation, hands them the go at the same moment and returns each
// one's exit code (0 = ok).
std::vector<int> all_at_once(const std::vector<std::function<int()>>& operations) {
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const auto& operation : operations) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      // Returns when the parent closes the gate.
      if (::read(gate[0], &byte, 1) < 0) ::_exit(3);
      ::_exit(operation());
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (const pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

class Race : public ::testing::TestWithParam<bool> {};

// Four processes export four different souls into one empty folder at the same moment.
TEST_P(Race, OfSeveralExportingProcessesAtMostOneAnswersOkAndEveryMarketplaceFileNamesIt) {
  const bool refuses = GetParam();
  sweep::ScratchDir scratch("kvr-race");
  const fs::path run = scratch.path();
  const std::vector<std::pair<std::string, std::string>> souls = {
      {"Weir", "weir"}, {"Brook", "brook"}, {"Fen", "fen"}, {"Tarn", "tarn"}};
  std::vector<std::string> ids;
  for (const auto& [name, plugin] : souls) {
    const Outcome sealed = sweep::seal(run, name);
    ASSERT_TRUE(sealed.ok()) << sealed.message();
    ids.push_back(sealed.record.value("soulId", std::string()));
  }
  int rounds_with_winner = 0;
  for (int round = 0; round < 12; ++round) {
    const fs::path out = run / ("out" + std::to_string(round));
    fs::create_directory(out);
    std::vector<std::function<int()>> exports;
    for (std::size_t i = 0; i < souls.size(); ++i) {
      exports.push_back([&, i] {
        as_file_system(refuses);
        return sweep::export_universal(run, ids[i], out).ok() ? 0 : 1;
      });
    }
    const std::vector<int> codes = all_at_once(exports);
    std::vector<std::string> winners;
    for (std::size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == 0) winners.push_back(souls[i].second);
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_LE(winners.size(), 1u);
    rounds_with_winner += !winners.empty();
    std::set<std::string> listed;
    for (const std::string& m : sweep::marketplace_paths()) {
      if (!fs::exists(out / m)) {
        EXPECT_TRUE(winners.empty()) << m << " missing for the winner";
        continue;
      }
      const auto names = listed_plugins(out / m);
      ASSERT_EQ(names.size(), 1u) << m << ": " << sweep::read_bytes(out / m);
      listed.insert(names[0]);
      if (!winners.empty()) {
        EXPECT_EQ(names[0], winners[0]) << m;
      }
    }
    EXPECT_LE(listed.size(), 1u) << "marketplace files name different plugins";
    // Only the winner's plugin stays; losers undid theirs.
    std::set<std::string> plugins;
    std::error_code no_folder;
    for (const auto& entry : fs::directory_iterator(out / "plugins", no_folder))
      plugins.insert(entry.path().filename().string());
    EXPECT_EQ(plugins,
              winners.empty() ? std::set<std::string>{} : std::set<std::string>{winners[0]});
  }
  std::printf("[ race     ] 12 rounds of 4 exporting processes%s, %d with one ok answer\n",
              refuses ? " (create-only rename refused)" : "", rounds_with_winner);
}

// Two processes seal the same draft while two others verify it in a loop: exactly one
// seal answers ok, and a verifier sees the package missing or verified, never failed.
TEST_P(Race, ProcessesVerifyingWhileOthersSealSeeMissingOrVerified) {
  const bool refuses = GetParam();
  sweep::ScratchDir scratch("kvr-race");
  const fs::path probe = scratch.path() / "probe";
  const Outcome sealed = sweep::seal(probe, "Weir");
  ASSERT_TRUE(sealed.ok()) << sealed.message();
  const std::string id = sealed.record.value("soulId", std::string());
  constexpr int ROUNDS = 25;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path run = scratch.path() / ("run" + std::to_string(round));
    fs::create_directories(run / "app/souls");
    const fs::path seen[2] = {scratch.path() / ("seen-a" + std::to_string(round)),
                              scratch.path() / ("seen-b" + std::to_string(round))};
    const auto sealer = [&] {
      as_file_system(refuses);
      return sweep::seal(run, "Weir").ok() ? 0 : 1;
    };
    // Writes every verdict other than MISSING and VERIFIED to its `seen` file; ends once
    // verified, or after a bounded number of looks.
    const auto verifier = [&](int k) {
      std::string odd;
      for (int look = 0; look < 20000; ++look) {
        const auto v = kvr_core::verify::soul_verify(id, run / "app/souls");
        if (v.verdict == "VERIFIED") break;
        if (v.verdict != "MISSING") odd += v.verdict + ": " + v.message + "\n";
      }
      sweep::write_bytes(seen[k], odd);
      return 0;
    };
    const std::vector<int> codes =
        all_at_once({sealer, sealer, [&] { return verifier(0); }, [&] { return verifier(1); }});
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ((codes[0] == 0) + (codes[1] == 0), 1) << "seals answered " << codes[0] << codes[1];
    for (const fs::path& file : seen) EXPECT_EQ(sweep::read_bytes(file), "");
    EXPECT_TRUE(kvr_core::verify::soul_verify(id, run / "app/souls").ok);
  }
  std::printf("[ race     ] %d rounds of 2 sealing and 2 verifying processes%s\n", ROUNDS,
              refuses ? " (create-only rename refused)" : "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Race, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithoutCreateOnlyRename" : "CreateOnlyRename";
                         });

// An export under every small limit on open descriptors: a refused export leaves the
// folder empty (its clean-up needs no descriptor the work did not have, the plugins
// folder included), a successful one leaves the whole plugin, and the retry without the
// limit exports.
TEST(DescriptorLimits, AnExportOutOfDescriptorsLeavesTheFolderEmptyForTheRetry) {
  const sweep::RunFolder folder("kvr-limits", [](const fs::path& run) {
    ASSERT_TRUE(sweep::seal(run, "Weir").ok());
    fs::create_directory(run / "out");
  });
  const fs::path& run = folder.path();
  std::map<std::string, int> states;
  for (rlim_t limit = 4; limit <= 24; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    folder.fresh();
    const int status = in_child([&] {
      const struct rlimit low = {limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
      return sweep::export_universal(run, sweep::soul_id_of(run), run / "out").ok() ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    const bool ok = WEXITSTATUS(status) == 0;
    ASSERT_NE(WEXITSTATUS(status), 2);
    if (ok) {
      EXPECT_TRUE(kvr_core::plugin::verify_plugin(run / "out/plugins/weir", ALL4).ok);
      ++states["exported"];
      continue;
    }
    EXPECT_EQ(sweep::describe(sweep::snapshot(run / "out")), "");
    const Outcome again = sweep::export_universal(run, sweep::soul_id_of(run), run / "out");
    EXPECT_TRUE(again.ok()) << again.message();
    ++states["refused, folder empty, retry ok"];
  }
  std::string tally;
  for (const auto& [state, count] : states)
    tally += "\n    " + std::to_string(count) + "x " + state;
  std::printf("[ limits   ] export under descriptor limits 4-24:%s\n", tally.c_str());
}

// What a killed export left in the chosen folder (its stage, with `a/b` holding many
// files) is cleared by the next export while a second thread moves `b` into my-documents,
// beside the folder, at the first deletion inside it: the export succeeds and every note
// and photo of my-documents stays.
TEST(RemovalRace, AnExportClearingAKilledStageNeverReachesAFolderMovedOutOfIt) {
  sweep::ScratchDir scratch("kvr-mover");
  const fs::path run = scratch.path();
  ASSERT_TRUE(sweep::seal(run, "Weir").ok());
  const fs::path docs = run / "my-documents";
  kvr_test::fill_my_documents(docs);
  const auto docs_before = kvr_test::contents_of(docs);
  const fs::path stage = run / "out/plugins/.kvr-plugin-stage-4242-7";
  kvr_test::fill_many(stage / "a/b", 20000);
  kvr_test::Mover mover(stage / "a", "b", docs);
  ASSERT_TRUE(mover.ready());
  const Outcome exported = sweep::export_universal(run, sweep::soul_id_of(run), run / "out");
  EXPECT_TRUE(exported.ok()) << exported.message();
  EXPECT_TRUE(mover.moved());
  auto docs_after = kvr_test::contents_of(docs);
  EXPECT_EQ(docs_after.erase("b"), 1u);  // the moved folder, emptied of the stage's files
  EXPECT_EQ(docs_after, docs_before);
  EXPECT_FALSE(fs::exists(stage));
}

// An export whose first marketplace file cannot be named rolls its published plugin back
// while a folder from outside is exchanged, again and again, with plugins/weir: the
// outside folder keeps every file wherever it stands, and the refusal is the rollback's.
TEST(RemovalRace, AnExportRollingBackNeverEmptiesAFolderSwappedInAtThePluginsName) {
  sweep::ScratchDir scratch("kvr-swap");
  const fs::path run = scratch.path();
  ASSERT_TRUE(sweep::seal(run, "Weir").ok());
  const fs::path outside = run / "outside";
  kvr_test::fill_my_documents(outside);
  const auto outside_before = kvr_test::contents_of(outside);
  constexpr int ROUNDS = 40;
  int incomplete = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(run / "out");
    fs::create_directory(run / "out");
    Outcome refused;
    {
      const kvr_test::Swapper swapper(run / "out/plugins/weir", outside,
                                      static_cast<unsigned>(round), 100, 100);
      ASSERT_TRUE(swapper.started());
      fault::reset();
      refused = export_failing_after_publication(run);
      fault::reset();
    }
    EXPECT_FALSE(refused.ok());
    incomplete += refused.message().find("ROLLBACK INCOMPLETE") != std::string::npos;
    ASSERT_EQ(kvr_test::take_back_outside(outside, {}, {run / "out/plugins"}), outside_before);
  }
  std::printf(
      "[ swap     ] %d export rollbacks against a swapper, outside kept; %d said ROLLBACK "
      "INCOMPLETE (the plugin was away at the outside folder's place)\n",
      ROUNDS, incomplete);
}

// Each file or folder published under its final name was flushed before the rename or
// link that named it (a folder: every file and folder in it), and the folder receiving
// the name was flushed after it, before the operation answered.
TEST(DurabilityOrder, EverythingPublishedIsFlushedBeforeItsNameAndItsFolderAfter) {
  sweep::ScratchDir scratch("kvr-order");
  const fs::path run = scratch.path();
  const struct {
    const char* name;
    std::function<Outcome()> operate;
    std::size_t published;  // names given by the operation
  } cases[] = {
      {"seal", [&] { return sweep::seal(run, "Weir"); }, 1},
      {"universal export",
       [&] {
         fs::create_directory(run / "out");
         return sweep::export_universal(run, sweep::soul_id_of(run), run / "out");
       },
       4},
      {"card save",
       [&] {
         fs::create_directory(run / "cards");
         return sweep::save_card(run, sweep::soul_id_of(run), run / "cards/card.json");
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault::reset();
    fault::record_calls(true);
    const Outcome out = c.operate();
    const auto calls = fault::recorded_calls();
    fault::record_calls(false);
    ASSERT_TRUE(out.ok()) << out.message();

    auto flushed_before = [&](std::size_t at, const std::string& path) {
      for (std::size_t i = 0; i < at; ++i)
        if ((calls[i].call == Call::Fsync || calls[i].call == Call::FsyncPath) &&
            calls[i].path == path)
          return true;
      return false;
    };
    std::size_t published = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (call.call != Call::Rename && call.call != Call::RenameNoReplace &&
          call.call != Call::Link)
        continue;
      const fs::path to = call.to;
      if (to.filename().string().front() == '.') continue;  // a hidden name is not published
      ++published;
      // The named thing, as it was under its earlier name.
      std::vector<std::string> contents{call.path};
      if (fs::is_directory(to)) {
        for (const auto& entry : fs::recursive_directory_iterator(to))
          contents.push_back((fs::path(call.path) / entry.path().lexically_relative(to)).string());
      }
      for (const std::string& path : contents)
        EXPECT_TRUE(flushed_before(i, path)) << path << " named " << to << " before it was flushed";
      bool folder_flushed = false;
      for (std::size_t j = i + 1; j < calls.size() && !folder_flushed; ++j)
        folder_flushed =
            calls[j].call == Call::FsyncPath && calls[j].path == to.parent_path().string();
      EXPECT_TRUE(folder_flushed) << to.parent_path() << " not flushed after receiving " << to;
    }
    EXPECT_EQ(published, c.published);
  }
}

}  // namespace
