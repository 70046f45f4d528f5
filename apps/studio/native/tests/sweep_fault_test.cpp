// Fault sweep: every file-system call of a seal, a universal export and a card save is
// made to fail in turn (each kind of call, each position, with a hard error and with the
// error that mimics a racing writer). After each run the disk must hold either the
// complete new result or exactly the previous state plus what a refusal may leave (a
// created storage folder), and the answer must be a refusal (never a refusal that keeps
// what it published: a final check that fails takes the result back);
// a run may only succeed when the failed call is one whose failure is harmless by design
// (a clean-up removal, an existence probe, a taken name that is retried).
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvr_core/os.hpp"
#include "sweep_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace fault = kvr_core::os::fault;
using kvr_core::os::Call;
using sweep::Outcome;
using sweep::Tree;

const char* call_name(Call call) {
  static const char* const names[] = {
      "Open",  "Read",    "Write",    "Fsync",     "Close",           "Mkdir",
      "Chmod", "Rename",  "Link",     "Unlink",    "Rmdir",           "Stat",
      "Lstat", "ReadDir", "Realpath", "RemoveAll", "RenameNoReplace", "FsyncPath"};
  return names[static_cast<int>(call)];
}

// The errors each kind of call is failed with: a hard I/O error, and where it means
// something different, the error a concurrent writer or a full disk would cause.
std::vector<int> errors_for(Call call) {
  switch (call) {
    case Call::Open:
    case Call::Mkdir:
    case Call::Link: return {EIO, EEXIST};
    // EINVAL: a file system without create-only renames.
    case Call::RenameNoReplace: return {EIO, EEXIST, EINVAL};
    case Call::Write: return {EIO, ENOSPC};
    case Call::Stat:
    case Call::Lstat:
    case Call::Realpath: return {EIO, ENOENT};
    default: return {EIO};
  }
}

// Calls whose failure the program is built to absorb: clean-up removals are best effort,
// an existence probe that cannot see a name goes on (the create-only step that follows
// catches a real one), a taken temporary name is retried under the next one, and a
// create-only rename the file system does not support is replaced by the older steps.
bool absorbable(Call call, int error) {
  switch (call) {
    case Call::Unlink:
    case Call::Rmdir:
    case Call::RemoveAll:
    case Call::Stat:
    case Call::Lstat: return true;
    case Call::Open:
    case Call::Mkdir: return error == EEXIST;
    case Call::RenameNoReplace: return error == EINVAL;  // published the older way instead
    default: return false;
  }
}

using sweep::is_temporary_path;

struct Scenario {
  const char* name;
  // Builds the starting state in `run` (which exists and is empty).
  std::function<void(const fs::path& run)> prepare;
  // Runs the operation against `run`.
  std::function<Outcome(const fs::path& run)> operate;
  // Entries a refusal may add (besides leftovers of a failed clean-up).
  std::function<bool(const std::string& path, const sweep::Entry& entry)> may_add_on_refusal;
  // A difference from the complete result that a success may show after the given
  // call failed (a probe that could not see an optional file).
  std::function<bool(Call call, const std::string& path, const fs::path& run)> may_differ =
      [](Call, const std::string&, const fs::path&) { return false; };
};

struct Finding {
  std::string where;
  std::string what;
};

class FaultSweep : public ::testing::TestWithParam<int> {};

using sweep::seal;
using sweep::soul_id_of;

bool storage_folders(const std::string& path, const sweep::Entry& entry) {
  return entry.type == 'd' &&
         (path == "app" || path == "app/souls" || path == "app/souls/.studio-drafts");
}

std::vector<Scenario> scenarios() {
  return {
      {"seal into fresh storage", [](const fs::path&) {},
       [](const fs::path& run) { return seal(run, "Weir"); }, storage_folders},
      {"seal beside another package",
       [](const fs::path& run) { ASSERT_TRUE(seal(run, "Other").ok()); },
       [](const fs::path& run) { return seal(run, "Weir"); }, storage_folders},
      {"universal export",
       [](const fs::path& run) {
         ASSERT_TRUE(seal(run, "Weir").ok());
         fs::create_directory(run / "out");
       },
       [](const fs::path& run) {
         return sweep::export_universal(run, soul_id_of(run), run / "out");
       },
       // A refusal removes what it made, the plugins folder included.
       [](const std::string&, const sweep::Entry&) { return false; },
       // The receipt is optional: when its status cannot be read the plugin records no
       // receipt hash, and nothing else changes.
       [](Call call, const std::string& path, const fs::path& run) {
         return call == Call::Stat && path == "out/plugins/weir/assets/kvr/provenance.json" &&
                sweep::read_bytes(run / path).find("\"source_receipt_hash\": null") !=
                    std::string::npos;
       }},
      {"card save",
       [](const fs::path& run) {
         ASSERT_TRUE(seal(run, "Weir").ok());
         fs::create_directory(run / "cards");
         sweep::write_bytes(run / "cards/keep.json", "{}\n");
       },
       [](const fs::path& run) {
         return sweep::save_card(run, soul_id_of(run), run / "cards/weir-card.json");
       },
       [](const std::string&, const sweep::Entry&) { return false; }},
  };
}

// Judges one faulted run; returns a description of what is wrong, or "".
std::string judge(const Scenario& s, const Outcome& out, const Tree& before, const Tree& after,
                  const Tree& complete, Call call, int error, const fs::path& run) {
  const bool cleanup_fault = call == Call::Unlink || call == Call::Rmdir || call == Call::RemoveAll;
  auto leftover_ok = [&](const std::string& path, const sweep::Entry& entry) {
    return cleanup_fault && (is_temporary_path(path) || entry.type == 'd');
  };
  // `after` equals `target` apart from entries a failed clean-up may leave.
  auto matches = [&](const Tree& target) {
    if (!sweep::removed(target, after).empty()) return false;
    for (const auto& path : sweep::added_or_changed(target, after))
      if (!leftover_ok(path, after.at(path))) return false;
    return true;
  };

  if (!sweep::removed(before, after).empty()) return "entries of the previous state vanished";
  if (out.ok()) {
    if (!absorbable(call, error)) return "succeeded although the failed call matters";
    if (!sweep::removed(complete, after).empty()) return "succeeded with an incomplete result";
    for (const auto& path : sweep::added_or_changed(complete, after))
      if (!leftover_ok(path, after.at(path)) && !s.may_differ(call, path, run))
        return "succeeded with a different result at " + path;
    return "";
  }
  if (out.rejected) {
    if (out.text.empty()) return "rejected without a text";
  } else {
    if (!out.record.value("refused", false)) return "answered neither success nor refusal";
    if (out.message().rfind("REFUSED: ", 0) != 0) return "refusal without the REFUSED prefix";
  }
  if (matches(complete)) return "refused although the complete result was written";
  for (const auto& path : sweep::added_or_changed(before, after)) {
    const auto& entry = after.at(path);
    if (s.may_add_on_refusal(path, entry) || leftover_ok(path, entry)) continue;
    return "refusal left " + path;
  }
  return "";
}

TEST_P(FaultSweep, EveryFailedCallEndsInACompleteResultOrAnUntouchedDisk) {
  const Scenario s = scenarios()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(s.name);
  const sweep::RunFolder folder("kvr-sweep", s.prepare);
  const fs::path& run = folder.path();

  folder.fresh();
  const Tree before = sweep::snapshot(run);
  fault::reset();
  const Outcome baseline = s.operate(run);
  std::array<std::uint64_t, static_cast<std::size_t>(Call::Count_)> calls{};
  for (int k = 0; k < static_cast<int>(Call::Count_); ++k)
    calls[static_cast<std::size_t>(k)] = fault::calls_made(static_cast<Call>(k));
  ASSERT_TRUE(baseline.ok()) << baseline.text;
  const Tree complete = sweep::snapshot(run);
  ASSERT_NE(complete, before);

  std::vector<Finding> findings;
  std::size_t runs = 0, refused = 0;
  std::map<std::string, int> absorbed;  // successes by failed call, for the log
  for (int k = 0; k < static_cast<int>(Call::Count_); ++k) {
    const Call call = static_cast<Call>(k);
    for (std::uint64_t n = 1; n <= calls[static_cast<std::size_t>(k)]; ++n) {
      for (int error : errors_for(call)) {
        folder.fresh();
        const Tree start = sweep::snapshot(run);
        fault::reset();
        fault::fail_nth(call, static_cast<int>(n), error);
        const Outcome out = s.operate(run);
        fault::reset();
        const Tree after = sweep::snapshot(run);
        ++runs;
        refused += !out.ok();
        if (out.ok()) ++absorbed[std::string(call_name(call)) + "/" + std::to_string(error)];
        const std::string problem = judge(s, out, start, after, complete, call, error, run);
        if (!problem.empty()) {
          findings.push_back(
              {std::string(call_name(call)) + " #" + std::to_string(n) + " errno " +
                   std::to_string(error),
               problem + " (" + out.message().substr(0, 300) + ")\n" + sweep::describe(after)});
        }
      }
    }
  }
  fault::reset();
  for (const auto& f : findings) ADD_FAILURE() << f.where << ": " << f.what;
  EXPECT_GT(refused, runs / 2) << "most failed calls must refuse";
  std::string calls_text;
  for (int k = 0; k < static_cast<int>(Call::Count_); ++k)
    if (calls[static_cast<std::size_t>(k)])
      calls_text += " " + std::string(call_name(static_cast<Call>(k))) + "=" +
                    std::to_string(calls[static_cast<std::size_t>(k)]);
  std::printf("[ sweep    ] %s: calls of the operation:%s\n", s.name, calls_text.c_str());
  std::string absorbed_text;
  for (const auto& [what, count] : absorbed)
    absorbed_text += " " + what + "x" + std::to_string(count);
  std::printf("[ sweep    ] %s: %zu faulted runs, %zu refused; absorbed:%s\n", s.name, runs,
              refused, absorbed_text.c_str());
}

std::string scenario_test_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"SealFreshStorage", "SealBesideAnother", "UniversalExport",
                                      "CardSave"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::Range(0, 4), scenario_test_name);

}  // namespace
