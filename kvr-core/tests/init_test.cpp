/*
 * Tests for sealing a soul draft. seal_soul_create_only and init_soul read a markdown draft and a
 * storage root, then either publish a package folder named by the soul id or refuse with a message
 * and leave the storage root unchanged. Each test runs in its own scratch directory, and SetUp
 * writes the fixture draft before every test. The fault namespace makes chosen OS calls fail by
 * kind and call number, and can count or record calls; tests reset it before and after each use so
 * no fault leaks into the next seal. Later tests call publish_package, unpublish_package and
 * write_private_file directly, and run seals and unpublishing against other threads that move or
 * swap folders.
 */
#include "kvr_core/init.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/fs_tx.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/verify.hpp"
#include "race_support.hpp"
#include "scratch_support.hpp"

namespace os = kvr_core::os;
namespace fault = kvr_core::os::fault;
namespace init = kvr_core::init;
namespace json = kvr_core::json;
using os::Call;
using std::filesystem::path;
namespace fs = std::filesystem;

namespace {

using scratch_test::fixture_text;
using scratch_test::replaced;

// Keeps only the permission bits: 07777 masks off the file-type bits, so a regular file with
// st_mode 0100600 gives 0600. lstat is used so a symlink is reported as itself and not followed.
mode_t mode_of(const path& p) { return os::lstat(p)->st_mode & 07777; }

class InitTest : public scratch_test::ScratchDirTest {
 protected:
  InitTest() : ScratchDirTest("init") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    // If the base setup failed fatally, no paths are set and no draft is written into a root that
    // may not exist.
    if (HasFatalFailure()) return;
    // store_ is only a path here and is never created; several tests rely on the seal creating it
    // with mode 0700.
    soul_ = root_ / "draft.md";
    store_ = root_ / "store";
    write(soul_, fixture_text());
  }
  void write(const path& p, std::string_view bytes) { scratch_test::write_file(p, bytes); }
  // Returns an empty list when the store cannot be listed, for example when it was never created.
  // This lets the refusal tests assert that nothing was written whether or not the folder exists.
  std::vector<std::string> store_entries() {
    auto names = os::list_dir(store_);
    return names ? *names : std::vector<std::string>{};
  }
  // Computes the id from the same fixture on its own, so tests compare the seal against the
  // bedrock rule and not against a fixed string.
  std::string expected_id() {
    return kvr_core::bedrock::compute_soul_id(
        kvr_core::soul::parse_soul_markdown(fixture_text(), "x"));
  }
  path soul_, store_;
};

// Checks every visible result of one clean seal: the outcome fields, the exact file set, the
// modes, and the bytes of each of the four files.
TEST_F(InitTest, SealsAPrivatePackageWithExactFiles) {
  const init::InitOutcome out = init::seal_soul_create_only(soul_, store_);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_FALSE(out.refused);
  const std::string id = expected_id();
  EXPECT_EQ(out.soul_id, id);
  EXPECT_EQ(out.message, "River is mapped. Hash-sealed and ledgered locally. soul_id = " + id);
  const path pkg = store_ / id;
  EXPECT_EQ(out.package_dir, pkg);
  // A single entry named by the id shows that the staging folder was renamed into place rather
  // than copied.
  EXPECT_EQ(store_entries(), std::vector<std::string>{id});  // no staging folder left
  EXPECT_EQ(*os::list_dir(pkg), (std::vector<std::string>{"bedrock.lock.json", "ledger.jsonl",
                                                          "receipt.json", "soul.md"}));
  // The storage root and the package are both 0700 and every file is 0600, even though the root
  // did not exist before the seal.
  EXPECT_EQ(mode_of(store_), 0700u);
  EXPECT_EQ(mode_of(pkg), 0700u);
  const auto files = *os::list_dir(pkg);
  for (const auto& name : files) EXPECT_EQ(mode_of(pkg / name), 0600u) << name;

  const auto doc = kvr_core::soul::parse_soul_markdown(fixture_text(), "x");
  const auto lock = kvr_core::bedrock::build_bedrock_lock(doc, id);
  EXPECT_EQ(*os::read_file(pkg / "soul.md"), kvr_core::soul::stamp_soul_id(fixture_text(), id));
  // The stamped soul.md must carry the id line with this exact trailing comment and newline.
  EXPECT_NE(
      os::read_file(pkg / "soul.md")->find("soul_id: " + id + "  # assigned at kvr init-soul\n"),
      std::string::npos);
  EXPECT_EQ(*os::read_file(pkg / "bedrock.lock.json"),
            kvr_core::bedrock::lock_to_pretty_json(lock));
  EXPECT_EQ(out.bedrock_hash, lock.bedrock_hash);

  const std::string ledger_bytes = *os::read_file(pkg / "ledger.jsonl");
  auto events = kvr_core::ledger::parse_ledger_bytes(ledger_bytes);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const auto& genesis = (*events)[0];
  EXPECT_EQ(genesis.kind, "SOUL_INITIALIZED");
  EXPECT_EQ(genesis.sha, out.genesis_sha);
  // The genesis payload is compared as compact JSON in this exact key order, with hashes for
  // sections 1, 2, 6 and 9 taken from the lock.
  EXPECT_EQ(json::to_compact(genesis.payload),
            "{\"soul_id\":\"" + id + "\",\"bedrock_hash\":\"" + lock.bedrock_hash +
                "\",\"schema\":\"quorvane.soul.v0\",\"sections\":{\"1\":\"" +
                lock.sections.at("1") + "\",\"2\":\"" + lock.sections.at("2") + "\",\"6\":\"" +
                lock.sections.at("6") + "\",\"9\":\"" + lock.sections.at("9") +
                "\"},\"identity_hash\":\"" + lock.identity_hash + "\",\"version\":1}");
  // The ledger holds exactly one line, byte for byte the serialised genesis event.
  EXPECT_EQ(ledger_bytes, kvr_core::ledger::event_line(genesis));

  // The receipt hash covers command, soul id, bedrock hash and genesis hash, in
  // canonical key order.
  const std::string receipt_hash =
      kvr_core::hash::sha256_hex("{\"bedrock_hash\":\"" + lock.bedrock_hash +
                                 "\",\"command\":\"init-soul\",\"genesis_sha\":\"" + genesis.sha +
                                 "\",\"soul_id\":\"" + id + "\"}");
  // The receipt file is pretty JSON with a two-space indent and a final newline. Its key order
  // differs from the sorted order used for the hash input above.
  const std::string receipt =
      "{\n  \"command\": \"init-soul\",\n  \"soul_id\": \"" + id + "\",\n  \"bedrock_hash\": \"" +
      lock.bedrock_hash + "\",\n  \"schema\": \"quorvane.soul.v0\",\n  \"package_dir\": \"" +
      pkg.string() + "\",\n  \"genesis_sha\": \"" + genesis.sha +
      "\",\n  \"chain_ok\": true,\n  \"receipt_hash\": \"" + receipt_hash + "\"\n}\n";
  EXPECT_EQ(*os::read_file(pkg / "receipt.json"), receipt);
  ASSERT_TRUE(out.receipt);
  // The receipt returned in the outcome must print to the same bytes as the file, once the newline
  // is added.
  EXPECT_EQ(json::to_pretty(*out.receipt) + "\n", receipt);

  // The sealed package must also pass full verification from the store.
  EXPECT_EQ(kvr_core::verify::soul_verify(id, store_).verdict, "VERIFIED");
}

// With no storage root given, the seal uses the relative folder souls, so the test changes into
// the scratch root so that folder lands inside it.
TEST_F(InitTest, DefaultStorageRootIsTheRelativeFolderSouls) {
  char* was = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  const auto out = init::seal_soul_create_only(soul_);
  // The old directory is restored before any assertion on the outcome, so a failing check cannot
  // leave the process in the scratch root. getcwd with a null buffer allocates, hence the free.
  ASSERT_EQ(::chdir(was), 0);
  std::free(was);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.package_dir, path("souls") / expected_id());
  // The receipt records the package path as relative, exactly as it was resolved.
  EXPECT_EQ((*out.receipt)["package_dir"], "souls/" + expected_id());
  EXPECT_TRUE(os::exists_no_follow(root_ / "souls" / expected_id() / "soul.md"));
  EXPECT_EQ(init::soul_package_dir("soul_0123456789ab"), path("souls/soul_0123456789ab"));
}

// Each case breaks the draft in one way. The refusal must come before any staging, so the store
// stays empty and is never created.
TEST_F(InitTest, RefusalsBeforeStagingWriteNothing) {
  const std::string text = fixture_text();
  const struct {
    const char* name;
    std::string soul;  // written to the draft; "-" removes it
    std::string message;
  } cases[] = {
      {"missing file", "-", "REFUSED: No such file or directory (os error 2)"},
      {"invalid UTF-8", "\xff" + text, "REFUSED: stream did not contain valid UTF-8"},
      {"other schema", replaced(text, "soul.v0", "soul.v9"),
       "REFUSED: unsupported schema \"quorvane.soul.v9\" — expected quorvane.soul.v0"},
      {"several bedrock refusals",
       replaced(replaced(text, "pronouns: she/her\n", ""),
                "### Exemplar 1\n**Context:** A visitor asks for a deed that was "
                "lost in the flood.\n**Output:** River says the deed is lost and "
                "shows where it was last recorded.\n",
                ""),
       "REFUSED: pronouns are required in identity frontmatter\n"
       "REFUSED: bedrock section §9 is missing or empty\n"
       "REFUSED: §9 canonical exemplars require ≥1 real moment (context + output)"},
  };
  for (const auto& c : cases) {
    // The "-" case deletes the draft; the next case writes it again, so the order of cases does
    // not matter.
    if (c.soul == "-") {
      ASSERT_TRUE(os::unlink(soul_));
    } else {
      write(soul_, c.soul);
    }
    const auto out = init::seal_soul_create_only(soul_, store_);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_TRUE(out.refused) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
    // A refusal leaves every optional outcome field unset, not just ok false.
    EXPECT_FALSE(out.soul_id || out.bedrock_hash || out.package_dir || out.genesis_sha ||
                 out.receipt);
    EXPECT_TRUE(store_entries().empty()) << c.name;
  }
}

// A draft with no schema line is accepted. Sealing it again maps to the same id and package name,
// so the second seal is refused before it touches the ledger.
TEST_F(InitTest, DocumentWithoutSchemaSealsAndASecondSealIsRefused) {
  write(soul_, replaced(fixture_text(), "schema: quorvane.soul.v0\n", ""));
  const auto first = init::seal_soul_create_only(soul_, store_);
  ASSERT_TRUE(first.ok) << first.message;
  const path pkg = *first.package_dir;
  const std::string before = *os::read_file(pkg / "ledger.jsonl");
  const auto second = init::seal_soul_create_only(soul_, store_);
  EXPECT_TRUE(second.refused);
  EXPECT_EQ(second.message, "REFUSED: soul package already exists at " + pkg.string());
  EXPECT_EQ(*os::read_file(pkg / "ledger.jsonl"), before);
  EXPECT_EQ(store_entries().size(), 1u);
}

TEST_F(InitTest, StorageThatCannotBePreparedIsRefused) {
  // The first Mkdir or the first Chmod failing with EIO is reported as a storage-preparation
  // refusal.
  for (Call call : {Call::Mkdir, Call::Chmod}) {
    fault::reset();
    fault::fail_nth(call, 1, EIO);
    const auto out = init::seal_soul_create_only(soul_, store_);
    EXPECT_EQ(
        out.message,
        "REFUSED: cannot prepare private Studio soul storage: Input/output error (os error 5)");
  }
  // A regular file at the storage root path fails with EEXIST (os error 17) under the same prefix.
  write(root_ / "file", "x");
  const auto out = init::seal_soul_create_only(soul_, root_ / "file");
  EXPECT_EQ(out.message,
            "REFUSED: cannot prepare private Studio soul storage: File exists (os error 17)");
}

// Every failing call of a seal either is tolerated (the package is sealed and verifies)
// or refuses the seal and leaves the storage root exactly as empty as it was. Every step
// of the failure table must be reached by some call.
TEST_F(InitTest, EveryFailingStepLeavesNothingBehind) {
  // The store is created first, so "as empty as it was" means an existing empty folder.
  ASSERT_TRUE(os::mkdir(store_, 0700));
  const Call kinds[] = {Call::Open,    Call::Read,   Call::Write,  Call::Fsync,    Call::Close,
                        Call::Mkdir,   Call::Chmod,  Call::Rename, Call::Stat,     Call::Lstat,
                        Call::ReadDir, Call::Unlink, Call::Rmdir,  Call::RemoveAll};
  const std::string io = "Input/output error (os error 5)";
  std::set<std::string> seen;
  for (Call kind : kinds) {
    fault::reset();
    // A fault-free probe run counts how many calls of this kind a seal makes; then run n fails the
    // nth of them. For example, 3 writes give runs failing write 1, 2 and 3.
    const auto probe = init::init_soul(soul_, store_);
    ASSERT_TRUE(probe.ok) << probe.message;
    const auto calls = fault::calls_made(kind);
    // The probe's package is removed so each faulted run starts from an empty store.
    ASSERT_TRUE(os::remove_all(*probe.package_dir));
    for (std::uint64_t n = 1; n <= calls; ++n) {
      fault::reset();
      fault::fail_nth(kind, static_cast<int>(n), EIO);
      const auto out = init::init_soul(soul_, store_);
      fault::reset();
      // A seal that succeeds despite the fault must still verify. Its package and any staging
      // folder left behind are cleared before the next run.
      if (out.ok) {
        EXPECT_EQ(kvr_core::verify::soul_verify(*out.soul_id, store_).verdict, "VERIFIED");
        ASSERT_TRUE(os::remove_all(*out.package_dir));
        // A failed removal of the emptied staging folder is tolerated; clear it.
        for (const auto& name : store_entries()) ASSERT_TRUE(os::remove_all(store_ / name));
        continue;
      }
      EXPECT_TRUE(out.refused);
      EXPECT_TRUE(store_entries().empty())
          << "kind " << static_cast<int>(kind) << " call " << n << ": " << out.message;
      // The refusal messages collected across all kinds and call numbers are checked below for
      // coverage.
      seen.insert(out.message);
    }
  }
  const std::string pkg = (store_ / expected_id()).string();
  // Each listed refusal step must be produced by at least one injected failure, so every branch of
  // the failure handling is exercised.
  for (const std::string& want : {
           "REFUSED: " + io,
           "REFUSED: cannot prepare package staging: " + io,
           "REFUSED: cannot make package staging private: " + io,
           "REFUSED: write soul.md: " + io,
           "REFUSED: write lock: " + io,
           "REFUSED: ledger: " + io,
           "REFUSED: genesis append: " + io,
           "REFUSED: cannot make ledger private: " + io,
           "REFUSED: genesis chain failed verification — " + io,
           "REFUSED: write receipt: " + io,
           "REFUSED: cannot publish sealed package: " + io,
       }) {
    EXPECT_TRUE(seen.count(want)) << "never reached: " << want;
  }
}

// publish_package refuses a target that already exists and leaves the staging folder and its files
// in place.
TEST_F(InitTest, PublishIsCreateOnly) {
  ASSERT_TRUE(os::mkdir_all(store_ / ".stage"));
  write(store_ / ".stage" / "soul.md", "x");
  ASSERT_TRUE(os::mkdir(store_ / "soul_0123456789ab", 0700));
  auto taken = init::publish_package(store_ / ".stage", store_ / "soul_0123456789ab");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "package already exists at " + (store_ / "soul_0123456789ab").string());
  EXPECT_TRUE(os::exists_no_follow(store_ / ".stage" / "soul.md"));

  // A file system without create-only renames renames the whole folder onto the name
  // checked absent: a taken name (even an empty folder) is refused the same way, and a
  // failing rename leaves no package folder and the staging folder whole.
  write(store_ / ".stage" / "bedrock.lock.json", "{}");
  // Refusing every RENAME_NOREPLACE forces the plain-rename path. A taken name must still be
  // refused, even when it is an empty folder.
  fault::refuse_always(Call::RenameNoReplace, EINVAL);
  taken = init::publish_package(store_ / ".stage", store_ / "soul_0123456789ab");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "package already exists at " + (store_ / "soul_0123456789ab").string());
  // The first plain rename fails, so no package name appears and the staging content stays where
  // it was.
  fault::fail_nth(Call::Rename, 1, EIO);
  auto failed = init::publish_package(store_ / ".stage", store_ / "soul_fedcba987654");
  fault::reset();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(os::exists_no_follow(store_ / "soul_fedcba987654"));
  EXPECT_TRUE(os::exists_no_follow(store_ / ".stage" / "bedrock.lock.json"));
}

// Where the file system refuses RENAME_NOREPLACE the seal renames the complete staging
// folder with a plain rename; the package is the same and verifies.
TEST_F(InitTest, SealWithoutCreateOnlyRenameFallsBackToAPlainRename) {
  // Each of these three error codes from RENAME_NOREPLACE must lead to the plain-rename fallback,
  // not to a refusal.
  for (int code : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    fault::reset();
    fault::refuse_always(Call::RenameNoReplace, code);
    const auto out = init::seal_soul_create_only(soul_, store_);
    fault::reset();
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(kvr_core::verify::soul_verify(*out.soul_id, store_).verdict, "VERIFIED");
    EXPECT_EQ(mode_of(*out.package_dir), 0700u);
    // Only the package is left; the fallback leaves no staging folder behind.
    EXPECT_EQ(store_entries(), std::vector<std::string>{*out.soul_id});
    ASSERT_TRUE(os::remove_all(*out.package_dir));
  }
}

// An existing longer file with mode 0644 is truncated to the new bytes and its mode is tightened
// to 0600.
TEST_F(InitTest, WritePrivateFileTruncatesAndSetsMode0600) {
  write(root_ / "f", "longer old content");
  ASSERT_TRUE(os::chmod(root_ / "f", 0644));
  ASSERT_TRUE(init::write_private_file(root_ / "f", "new"));
  EXPECT_EQ(*os::read_file(root_ / "f"), "new");
  EXPECT_EQ(mode_of(root_ / "f"), 0600u);
}

// Runs 25 rounds of two seals of the same draft, started together by a barrier; exactly one may
// succeed.
TEST_F(InitTest, TwoConcurrentSealsMakeExactlyOnePackage) {
  const std::string id = expected_id();
  const std::string pkg = (store_ / id).string();
  for (int round = 0; round < 25; ++round) {
    init::InitOutcome outs[2];
    std::barrier start(2);
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        start.arrive_and_wait();
        outs[t] = init::seal_soul_create_only(soul_, store_);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_NE(outs[0].ok, outs[1].ok) << outs[0].message << " / " << outs[1].message;
    const auto& loser = outs[0].ok ? outs[1] : outs[0];
    // The loser may be refused by the early existence check or at publish, depending on how the
    // threads interleave.
    EXPECT_TRUE(loser.message ==
                    "REFUSED: cannot publish sealed package: package already exists at " + pkg ||
                loser.message == "REFUSED: soul package already exists at " + pkg)
        << loser.message;
    EXPECT_EQ(store_entries(), std::vector<std::string>{id});
    EXPECT_EQ(kvr_core::verify::soul_verify(id, store_).verdict, "VERIFIED");
    // The package is removed so the next round races on an empty store again.
    ASSERT_TRUE(os::remove_all(store_ / id));
  }
}

// Taking a seal back: the package leaves its name (for a staging folder's) before
// anything in it goes, so that no package half removed is ever there to be verified.
TEST_F(InitTest, UnpublishTakesThePackageOutOfItsNameBeforeEmptyingIt) {
  const auto sealed = init::seal_soul_create_only(soul_, store_);
  ASSERT_TRUE(sealed.ok) << sealed.message;
  fault::reset();
  // Calls are recorded only around unpublishing. Open calls are dropped and the order of the rest
  // is checked.
  fault::record_calls(true);
  ASSERT_TRUE(init::unpublish_package(sealed));
  std::vector<fault::CallRecord> calls;
  for (auto& call : fault::recorded_calls())
    if (call.call != Call::Open) calls.push_back(std::move(call));
  fault::record_calls(false);
  EXPECT_TRUE(store_entries().empty());
  ASSERT_GE(calls.size(), 3u);
  // The first step renames the package to a hidden staging name, then the rename is made durable
  // with a path fsync.
  EXPECT_EQ(calls[0].call, Call::RenameNoReplace);
  EXPECT_EQ(calls[0].path, sealed.package_dir->string());
  EXPECT_TRUE(kvr_core::fs_tx::is_hidden_name_of(path(calls[0].to).filename().string(),
                                                 *sealed.soul_id + "-kvr-stage"))
      << calls[0].to;
  EXPECT_EQ(calls[1].call, Call::FsyncPath);
  // Every later call works under the staging path; rfind with position 0 is a prefix test.
  for (std::size_t i = 2; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].path.rfind(calls[0].to, 0), 0u) << calls[i].path;
}

// unpublish_package with `a/b` (many files) inside the package while a thread moves `b`
// into my-documents at the first deletion there; then with a folder from outside
// exchanged again and again with the package's name. my-documents and the outside folder
// keep every file.
TEST_F(InitTest, UnpublishNeverReachesAFolderMovedOrSwappedIn) {
  const path docs = root_ / "my-documents";
  kvr_test::fill_my_documents(docs);
  const auto docs_before = kvr_test::contents_of(docs);
  {
    const auto sealed = init::seal_soul_create_only(soul_, store_);
    ASSERT_TRUE(sealed.ok) << sealed.message;
    // 8000 files under a/b, and a Mover that moves b into my-documents when the first deletion
    // reaches it.
    kvr_test::fill_many(*sealed.package_dir / "a/b", 8000);
    kvr_test::Mover mover(*sealed.package_dir / "a", "b", docs);
    ASSERT_TRUE(mover.ready());
    EXPECT_TRUE(init::unpublish_package(sealed));
    EXPECT_TRUE(mover.moved());
    EXPECT_TRUE(store_entries().empty());
    auto docs_after = kvr_test::contents_of(docs);
    // my-documents gains exactly b and keeps everything else; b is removed afterwards to restore
    // the baseline.
    EXPECT_EQ(docs_after.erase("b"), 1u);
    EXPECT_EQ(docs_after, docs_before);
    fs::remove_all(docs / "b");
  }
  // whole counts the rounds in which unpublishing returned a value while the swapper ran.
  int whole = 0;
  constexpr int ROUNDS = 40;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto sealed = init::seal_soul_create_only(soul_, store_);
    ASSERT_TRUE(sealed.ok) << sealed.message;
    {
      // The swapper is scoped so it stops before the outside folder is checked.
      const kvr_test::Swapper swapper(*sealed.package_dir, docs, static_cast<unsigned>(round), 100,
                                      100);
      ASSERT_TRUE(swapper.started());
      whole += init::unpublish_package(sealed).has_value();
    }
    // After each round the outside folder must match its starting contents, and the store is
    // removed so the next seal starts fresh.
    ASSERT_EQ(kvr_test::take_back_outside(docs, {}, {store_}), docs_before);
    fs::remove_all(store_);
  }
  // Prints the count for information only; no assertion depends on whole.
  std::printf("[ swap     ] %d unpublished packages against a swapper, %d whole, outside kept\n",
              ROUNDS, whole);
}

}  // namespace
