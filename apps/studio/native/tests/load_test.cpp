// Concurrency and size load: threads sealing the same and different drafts, exporting
// into one folder and saving cards under one name at once, in a bounded number of
// rounds; and a picked package whose files sit exactly at the verification limits.
// Exactly one writer wins per name, and nothing lost, mixed or half written remains.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvr_core/ledger.hpp"
#include "kvr_core/verify.hpp"
#include "kvr_studio/export.hpp"
#include "kvr_studio/verification.hpp"
#include "sweep_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
using sweep::Outcome;

// Each race starts this many threads, so a single winner means seven losers; every race is
// repeated kRounds times, each time against a fresh folder or file, to catch outcomes that depend
// on scheduling.
constexpr int kThreads = 8;
constexpr int kRounds = 3;

// Runs body(i) on kThreads threads released together; returns their outcomes.
template <typename Body>
std::vector<Outcome> at_once(Body body) {
  // Sized up front so each thread writes only its own slot by index; no two threads touch the same
  // element, so no lock is needed.
  std::vector<Outcome> outcomes(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and then spins until all kThreads have arrived, so the bodies
      // start together instead of the first finishing before the last thread exists.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      outcomes[static_cast<std::size_t>(i)] = body(i);
    });
  }
  // The threads capture outcomes and ready by reference from this frame, so all of them must be
  // joined before returning.
  for (auto& t : threads) t.join();
  return outcomes;
}

// Counts successful outcomes by adding each ok() as 0 or 1; exactly 1 out of 8 is what the
// single-writer tests require.
int winners(const std::vector<Outcome>& outcomes) {
  int n = 0;
  for (const auto& o : outcomes) n += o.ok();
  return n;
}

// Hidden names anywhere below root: staging folders, temporaries, backups.
std::vector<std::string> hidden_leftovers(const fs::path& root,
                                          const std::set<std::string>& expected = {}) {
  std::vector<std::string> out;
  // The name is the part of the key after its last slash, but expected is matched against the
  // whole key, so ".studio-drafts" exempts only that entry directly under root, not a nested one
  // with the same name.
  for (const auto& [path, entry] : sweep::snapshot(root)) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name[0] == '.' && !expected.count(path)) out.push_back(path);
  }
  return out;
}

// Each call builds its own host on the same app folder, so concurrent seals share nothing but the
// storage on disk.
Outcome seal(const fs::path& app, const std::string& name) {
  kvr_studio_lib::ScriptedHost host(app);
  return sweep::run_command(host, "seal_soul", sweep::draft_args(name));
}

TEST(LoadSeal, SameDraftFromManyThreadsSealsOnce) {
  for (int round = 0; round < kRounds; ++round) {
    sweep::ScratchDir scratch("kvr-load");
    const fs::path app = scratch.path() / "app";
    const auto outcomes = at_once([&](int) { return seal(app, "Weir"); });
    ASSERT_EQ(winners(outcomes), 1) << "round " << round;
    std::string soul_id;
    for (const auto& o : outcomes) {
      if (o.ok()) {
        soul_id = o.record["soulId"].get<std::string>();
        continue;
      }
      // A loser must not be a rejection; its message must start with one of the two refusals
      // below, which are compared as prefixes because the path follows.
      ASSERT_FALSE(o.rejected) << o.text;
      // Whoever lost saw the package already there, or lost the create-only publication.
      const std::string m = o.message();
      EXPECT_TRUE(
          m.rfind("REFUSED: soul package already exists at ", 0) == 0 ||
          m.rfind("REFUSED: cannot publish sealed package: package already exists at ", 0) == 0)
          << m;
    }
    // After the race there must be one package that verifies and holds exactly the four expected
    // files, with no hidden temporaries beside it.
    const fs::path storage = app / "souls";
    EXPECT_TRUE(kvr_core::verify::soul_verify(soul_id, storage).ok);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(storage / soul_id))
      files.insert(e.path().filename());
    EXPECT_EQ(files, (std::set<std::string>{"bedrock.lock.json", "ledger.jsonl", "receipt.json",
                                            "soul.md"}));
    EXPECT_EQ(hidden_leftovers(storage, {".studio-drafts"}), std::vector<std::string>{});
  }
}

TEST(LoadSeal, DifferentDraftsFromManyThreadsAllSeal) {
  for (int round = 0; round < kRounds; ++round) {
    sweep::ScratchDir scratch("kvr-load");
    const fs::path app = scratch.path() / "app";
    // Each thread seals a distinct name, "Weir0" to "Weir7", so all eight should succeed.
    const auto outcomes = at_once([&](int i) { return seal(app, "Weir" + std::to_string(i)); });
    std::set<std::string> ids;
    for (const auto& o : outcomes) {
      ASSERT_TRUE(o.ok()) << o.text;
      ids.insert(o.record["soulId"].get<std::string>());
      // Each answer carries its own sealed text, not a neighbour's.
      EXPECT_EQ(
          o.record["sealedMarkdown"].get<std::string>(),
          sweep::read_bytes(app / "souls" / o.record["soulId"].get<std::string>() / "soul.md"));
    }
    // Eight distinct ids show that no two seals ended up in the same package.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
    for (const auto& id : ids)
      EXPECT_TRUE(kvr_core::verify::soul_verify(id, app / "souls").ok) << id;
    EXPECT_EQ(hidden_leftovers(app / "souls", {".studio-drafts"}), std::vector<std::string>{});
  }
}

TEST(LoadExport, ManyThreadsExportingIntoOneFolderLeaveOnePlugin) {
  sweep::ScratchDir scratch("kvr-load");
  const fs::path app = scratch.path() / "app";
  const Outcome sealed = seal(app, "Weir");
  ASSERT_TRUE(sealed.ok()) << sealed.text;
  const std::string soul_id = sealed.record["soulId"].get<std::string>();

  // What one export alone writes, for comparison.
  const fs::path alone = scratch.path() / "alone";
  // A lone export into an empty folder gives the reference tree; after each round the contested
  // folder must equal it exactly.
  fs::create_directory(alone);
  auto export_to = [&](const fs::path& dest) {
    kvr_studio_lib::ScriptedHost host(app);
    host.answer_next(kvr_studio_lib::DialogPath{dest.string()});
    json::Value args = sweep::soul_args(soul_id);
    json::push_entry(args, "pluginName", nullptr);
    return sweep::run_command(host, "export_plugin", args);
  };
  ASSERT_TRUE(export_to(alone).ok());
  const sweep::Tree expected = sweep::snapshot(alone);

  for (int round = 0; round < kRounds; ++round) {
    // Each round needs a new, empty folder, because the previous round's winner left a plugin in
    // its own destination.
    const fs::path dest = scratch.path() / ("dest" + std::to_string(round));
    fs::create_directory(dest);
    const auto outcomes = at_once([&](int) { return export_to(dest); });
    ASSERT_EQ(winners(outcomes), 1) << "round " << round;
    for (const auto& o : outcomes) {
      if (o.ok()) continue;
      ASSERT_FALSE(o.rejected) << o.text;
      EXPECT_TRUE(o.record["refused"].get<bool>());
      EXPECT_EQ(o.message().rfind("REFUSED: ", 0), 0u) << o.message();
    }
    // Comparing the whole tree with the lone export shows that no loser left files or overwrote
    // part of the winner's output.
    EXPECT_EQ(sweep::snapshot(dest), expected) << sweep::describe(sweep::snapshot(dest));
  }
}

TEST(LoadCard, ManyThreadsSavingOneNameWriteOneWholeCard) {
  sweep::ScratchDir scratch("kvr-load");
  const fs::path app = scratch.path() / "app";
  const Outcome sealed = seal(app, "Weir");
  ASSERT_TRUE(sealed.ok()) << sealed.text;
  const std::string soul_id = sealed.record["soulId"].get<std::string>();
  const fs::path cards = scratch.path() / "cards";
  fs::create_directory(cards);

  for (int round = 0; round < kRounds; ++round) {
    // A distinct card name each round, since the previous round's card already exists and would
    // refuse every writer.
    const fs::path card = cards / ("card" + std::to_string(round) + ".json");
    const auto outcomes = at_once([&](int) {
      kvr_studio_lib::ScriptedHost host(app);
      host.answer_next(kvr_studio_lib::DialogPath{card.string()});
      return sweep::run_command(host, "save_verification_card", sweep::soul_args(soul_id));
    });
    ASSERT_EQ(winners(outcomes), 1) << "round " << round;
    for (const auto& o : outcomes) {
      if (o.ok()) continue;
      const std::string m = o.message();
      // The second refusal is matched only by its prefix, because its reason text follows.
      EXPECT_TRUE(m == "REFUSED: destination already exists; choose a new filename" ||
                  m.rfind("REFUSED: destination was not created \xE2\x80\x94 ", 0) == 0)
          << m;
    }
    // The surviving card must parse as JSON, name the sealed soul and end with a newline, so it is
    // one complete write rather than a truncated or interleaved one.
    const std::string bytes = sweep::read_bytes(card);
    auto value = json::parse(bytes);
    ASSERT_TRUE(value.has_value()) << bytes;
    EXPECT_EQ((*value)["soul_id"], soul_id);
    EXPECT_EQ(bytes.back(), '\n');
  }
  // After all rounds, no hidden temporary or backup file may remain beside the cards.
  EXPECT_EQ(hidden_leftovers(cards), std::vector<std::string>{});
}

// Pads a file to exactly `size` bytes with what its reader ignores.
void pad_to(const fs::path& file, std::size_t size, std::string_view filler_line) {
  // Whole filler lines are appended while one more still fits; the gap is then topped up with
  // copies of the filler's last byte. For example, 10 bytes with a 4-byte filler padded to 20 grow
  // to 14 and 18, then take two more bytes, giving 20.
  std::string bytes = sweep::read_bytes(file);
  // At least one whole filler line must fit; ASSERT here returns from this void helper without
  // writing.
  ASSERT_LE(bytes.size() + filler_line.size(), size);
  while (bytes.size() + filler_line.size() <= size) bytes += filler_line;
  bytes.append(size - bytes.size(), filler_line.back());
  sweep::write_bytes(file, bytes);
}

// A sealed package whose three files sit exactly at the verification limits: soul.md
// grows in a section outside the bedrock; the lock with trailing white space; the ledger
// with a second, chained event whose payload fills it to the byte.
fs::path package_at_the_limits(const fs::path& app) {
  // EXPECT rather than ASSERT because this helper returns a path; on failure it returns an empty
  // path, which the callers reject.
  const Outcome sealed = seal(app, "Weir");
  EXPECT_TRUE(sealed.ok()) << sealed.text;
  if (!sealed.ok()) return {};
  const std::string soul_id = sealed.record["soulId"].get<std::string>();
  const fs::path package = app / "souls" / soul_id;
  sweep::write_bytes(package / "soul.md",
                     sweep::read_bytes(package / "soul.md") + "\n## 7 \xE2\x80\x94 More\n\n");
  pad_to(package / "soul.md", kvr_studio_lib::MAX_PICKED_SOUL_MD_BYTES,
         "Padding that no bedrock covers.\n");
  pad_to(package / "bedrock.lock.json", kvr_studio_lib::MAX_PICKED_LOCK_BYTES, "\n");
  auto events = kvr_core::ledger::load_ledger(package / "ledger.jsonl");
  EXPECT_TRUE(events.has_value());
  if (!events) return {};
  const std::string genesis_line = sweep::read_bytes(package / "ledger.jsonl");
  // A NOTE with an empty payload measures the line's fixed cost. The room left is the limit minus
  // the current ledger minus that cost, e.g. 1000 − 300 − 250 = 450, so a payload of 450 'n' bytes
  // should fill the file exactly. The size assertion in the test confirms this.
  auto probe = kvr_core::ledger::build_event("NOTE", json::Value(std::string()), &events->back());
  const std::size_t room = kvr_studio_lib::MAX_PICKED_LEDGER_BYTES - genesis_line.size() -
                           kvr_core::ledger::event_line(probe).size();
  auto note =
      kvr_core::ledger::build_event("NOTE", json::Value(std::string(room, 'n')), &events->back());
  // The existing ledger is kept byte for byte and the note is written after it, chained to its
  // last event.
  sweep::write_bytes(package / "ledger.jsonl", genesis_line + kvr_core::ledger::event_line(note));
  return package;
}

TEST(LoadVerify, PickedPackageAtTheSizeLimitsVerifies) {
  sweep::ScratchDir scratch("kvr-load");
  const fs::path package = package_at_the_limits(scratch.path() / "app");
  ASSERT_FALSE(package.empty());
  // These confirm that the padding hit each limit exactly before verification runs.
  ASSERT_EQ(fs::file_size(package / "soul.md"), kvr_studio_lib::MAX_PICKED_SOUL_MD_BYTES);
  ASSERT_EQ(fs::file_size(package / "bedrock.lock.json"), kvr_studio_lib::MAX_PICKED_LOCK_BYTES);
  ASSERT_EQ(fs::file_size(package / "ledger.jsonl"), kvr_studio_lib::MAX_PICKED_LEDGER_BYTES);

  const auto at_limit = kvr_studio_lib::verify_package_in(package);
  EXPECT_EQ(at_limit.verdict, "VERIFIED") << at_limit.message;
  // Two events: the seal's original entry plus the appended NOTE.
  EXPECT_EQ(at_limit.chain_count, 2u);

  // One byte more in any file is refused from its size alone.
  struct Over {
    const char* file;
    std::uint64_t limit;
  } overs[] = {
      {"soul.md", kvr_studio_lib::MAX_PICKED_SOUL_MD_BYTES},
      {"bedrock.lock.json", kvr_studio_lib::MAX_PICKED_LOCK_BYTES},
      {"ledger.jsonl", kvr_studio_lib::MAX_PICKED_LEDGER_BYTES},
  };
  // Each file in turn is grown by one byte past its limit while the other two stay at theirs. The
  // refusal must name that file and its limit, and the original is restored before the next file
  // is tested.
  for (const auto& over : overs) {
    const fs::path file = package / over.file;
    const std::string original = sweep::read_bytes(file);
    sweep::write_bytes(file, original + "\n");
    const auto refused = kvr_studio_lib::verify_package_in(package);
    EXPECT_EQ(refused.verdict, "FAILED");
    EXPECT_EQ(refused.message, "REFUSED: unsafe package \xE2\x80\x94 " + std::string(over.file) +
                                   " exceeds the Studio verification limit of " +
                                   std::to_string(over.limit) + " bytes");
    sweep::write_bytes(file, original);
  }
}

}  // namespace

namespace {

// How a child process ended: its exit status, or the signal that ended it (negative).
int run_in_child_under(std::size_t address_space, const std::function<int()>& body) {
  // The child sets both the soft and hard address-space limits, runs body and leaves with _exit,
  // which skips the parent's exit handlers and test teardown. Code 90 means setrlimit failed and
  // 91 means fork or waitpid failed; both fall outside the body's 0 and 1, so the test reports
  // them as failures.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit limit { address_space, address_space };
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 91;
  // A child killed by a signal reports it negated, e.g. an abort gives −6, which the test shows as
  // how the run ended.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Under an address-space limit, verifying and exporting the package at the size limits
// either succeeds or refuses: memory exhaustion on any thread is an answer, never an
// abort. Each run is a child process, so the limit binds only it.
TEST(LoadMemory, AddressSpaceLimitsGiveAnswersNotAborts) {
  // Under sanitizers the extra reserved address space would make every limit fail at startup.
  if (sweep::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limits";
  sweep::ScratchDir scratch("kvr-load");
  const fs::path app = scratch.path() / "app";
  const fs::path package = package_at_the_limits(app);
  ASSERT_FALSE(package.empty());
  // The package folder's name is the soul id.
  const std::string soul_id = package.filename();
  // 0: answered with success; 1: answered with a refusal.
  const auto verify_soul = [&] {
    const auto out = kvr_studio_lib::verify_soul_in(app / "souls", soul_id);
    if (out.verdict == "VERIFIED") return 0;
    // Code 2 marks any failure other than a memory refusal, which the EXPECTs below count as
    // wrong.
    return out.message.find("not enough memory") != std::string::npos ? 1 : 2;
  };
  const auto verify_package = [&] {
    const auto out = kvr_studio_lib::verify_package_in(package);
    if (out.verdict == "VERIFIED") return 0;
    return out.message.find("not enough memory") != std::string::npos ? 1 : 2;
  };
  // export_plugin reads round by reference, so each child exports into the folder created for the
  // current limit.
  int round = 0;
  const auto export_plugin = [&] {
    const fs::path dest = scratch.path() / ("dest" + std::to_string(round));
    const auto out = kvr_studio_lib::export_in(app / "souls", dest, soul_id, std::nullopt);
    if (out.ok) return 0;
    return out.refused && out.message.rfind("REFUSED: ", 0) == 0 ? 1 : 2;
  };
  // Each limit is converted to bytes by mib << 20, e.g. 96 << 20 = 100663296; the three runs per
  // limit each get their own child.
  for (const std::size_t mib : {96, 192, 384}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    ++round;
    fs::create_directory(scratch.path() / ("dest" + std::to_string(round)));
    const int verified = run_in_child_under(mib << 20, verify_soul);
    EXPECT_TRUE(verified == 0 || verified == 1) << "verify_soul ended " << verified;
    const int picked = run_in_child_under(mib << 20, verify_package);
    EXPECT_TRUE(picked == 0 || picked == 1) << "verify_package ended " << picked;
    const int exported = run_in_child_under(mib << 20, export_plugin);
    EXPECT_TRUE(exported == 0 || exported == 1) << "export ended " << exported;
  }
  // With room enough, all three succeed.
  EXPECT_EQ(verify_soul(), 0);
}

}  // namespace
