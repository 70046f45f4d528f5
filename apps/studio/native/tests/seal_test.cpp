/*
 * Drives the seal_soul command end to end through the scripted host and the real handler. A
 * successful seal must match what author_soul previewed: the same id, hash and markdown. Every
 * refusal must come back as an answered record of one fixed shape and leave no package and no
 * staged draft behind. Faults are armed through the kvr_core::os fault hooks inside a FaultGuard,
 * so counters never carry over from one case to the next. A failing call is chosen by its ordinal
 * among calls of its kind.
 */
#include "kvr_studio/seal.hpp"

#include <gtest/gtest.h>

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
using studio_test::keys_of;
using studio_test::mode_of;
using studio_test::parse_json;
using studio_test::read_bytes;
using studio_test::run;
using studio_test::sample_draft;
using studio_test::with_draft;

class SealTest : public studio_test::StudioTest {
 protected:
  // Staging folder inside soul storage: sealing writes the authored text here first, and every
  // test expects it empty once sealing ends, whether it succeeded or not.
  fs::path drafts = souls / ".studio-drafts";

  studio_test::Outcome seal(const kvr_core::json::Value& draft) {
    return run(host, "seal_soul", with_draft(draft));
  }

  // A refusal is an answered record, not a command rejection: ok is false, refused is true, and
  // every result field is null, while sealKind and coreReal keep their values. An ASSERT here
  // leaves only this helper, so the calling test goes on.
  void expect_refusal_shape(const studio_test::Outcome& out) {
    ASSERT_FALSE(out.rejected) << out.text;
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["refused"], true);
    for (const char* key :
         {"soulId", "bedrockHash", "genesisSha", "receiptHash", "packageDir", "sealedMarkdown"}) {
      EXPECT_TRUE(out[key].is_null()) << key;
    }
    EXPECT_EQ(out["sealKind"], "KVR-sealed");
    EXPECT_EQ(out["coreReal"], true);
  }
};

TEST_F(SealTest, SealsVerifiesAndReadsBackTheAuthoredText) {
  // author_soul runs first only to get its previews; sealing the same draft must reproduce
  // soulIdPreview, bedrockHashPreview and the markdown byte for byte.
  const auto authored = run(host, "author_soul", with_draft(sample_draft()));
  const auto out = seal(sample_draft());
  ASSERT_FALSE(out.rejected) << out.text;
  ASSERT_EQ(out["ok"], true) << out.text;
  // keys_of keeps the record's order, so this pins both the key set and its order.
  EXPECT_EQ(keys_of(out.record),
            (std::vector<std::string>{"ok", "refused", "message", "soulId", "bedrockHash",
                                      "genesisSha", "receiptHash", "packageDir", "sealedMarkdown",
                                      "sealKind", "coreReal"}));
  EXPECT_EQ(out["refused"], false);
  const std::string id = out["soulId"];
  EXPECT_EQ(id, authored["soulIdPreview"]);
  EXPECT_EQ(out["bedrockHash"], authored["bedrockHashPreview"]);
  EXPECT_EQ(out["message"], "River is mapped. Hash-sealed and ledgered locally. soul_id = " + id);
  EXPECT_EQ(out["packageDir"], (souls / id).string());
  // Sealing changes no byte of what was reviewed.
  EXPECT_EQ(out["sealedMarkdown"], authored["markdown"]);
  EXPECT_EQ(read_bytes(souls / id / "soul.md"), authored["markdown"]);
  const auto receipt = parse_json(read_bytes(souls / id / "receipt.json"));
  EXPECT_EQ(out["receiptHash"], receipt["receipt_hash"]);
  EXPECT_EQ(out["genesisSha"], receipt["genesis_sha"]);
  EXPECT_EQ(out["sealKind"], "KVR-sealed");

  // Every folder the seal makes, including the one above the package, ends at 0700 whatever the
  // process umask.
  EXPECT_EQ(mode_of(souls), 0700u);
  EXPECT_EQ(mode_of(drafts), 0700u);
  EXPECT_EQ(mode_of(souls / id), 0700u);
  EXPECT_TRUE(entries_of(drafts).empty());
}

TEST_F(SealTest, RefusedDraftTouchesOnlyTheStorageFolder) {
  // An empty name makes author_soul refuse, and sealing must refuse in the same words, having made
  // only the empty souls folder and no staging folder.
  const auto authored = run(host, "author_soul", with_draft(sample_draft("")));
  const auto out = seal(sample_draft(""));
  expect_refusal_shape(out);
  EXPECT_EQ(out["message"], authored["message"]);
  EXPECT_EQ(entries_of(data), std::vector<std::string>{"souls"});
  EXPECT_TRUE(entries_of(souls).empty());
}

TEST_F(SealTest, SealingTwiceKeepsTheFirstPackage) {
  const auto first = seal(sample_draft());
  ASSERT_EQ(first["ok"], true) << first.text;
  const std::string id = first["soulId"];
  // Bytes taken before the second seal, to show that the refused retry rewrites nothing.
  const std::string lock = read_bytes(souls / id / "bedrock.lock.json");
  const std::string ledger = read_bytes(souls / id / "ledger.jsonl");

  const auto second = seal(sample_draft());
  expect_refusal_shape(second);
  EXPECT_EQ(second["message"], "REFUSED: soul package already exists at " + (souls / id).string());
  EXPECT_EQ(read_bytes(souls / id / "bedrock.lock.json"), lock);
  EXPECT_EQ(read_bytes(souls / id / "ledger.jsonl"), ledger);
  EXPECT_TRUE(entries_of(drafts).empty());
  // entries_of sorts names, so ".studio-drafts" comes before the "soul_" package id because '.'
  // sorts before letters.
  EXPECT_EQ(entries_of(souls), (std::vector<std::string>{".studio-drafts", id}));
}

TEST_F(SealTest, DraftFolderAsALinkIsRefused) {
  fs::create_directories(souls);
  fs::create_directories(temp / "elsewhere");
  // The staging folder is replaced by a link to a folder outside storage; the storage refusal
  // comes back wrapped in the staging prefix, and nothing lands at the link's target.
  fs::create_directory_symlink(temp / "elsewhere", drafts);
  const auto out = seal(sample_draft());
  expect_refusal_shape(out);
  EXPECT_EQ(
      out["message"],
      "REFUSED: cannot stage draft safely — REFUSED: private Studio draft storage cannot be a "
      "symbolic link");
  EXPECT_TRUE(entries_of(temp / "elsewhere").empty());
  EXPECT_EQ(entries_of(souls), std::vector<std::string>{".studio-drafts"});
}

TEST_F(SealTest, StagingFailureCarriesTheSystemText) {
  FaultGuard guard;
  ASSERT_TRUE(fs::create_directories(drafts));
  // The first open of the seal fails, and the message shows it is the staged draft's open: the
  // staging prefix followed by the system text for EACCES.
  os::fault::fail_nth(os::Call::Open, 1, EACCES);
  const auto out = seal(sample_draft());
  expect_refusal_shape(out);
  EXPECT_EQ(out["message"],
            "REFUSED: cannot stage draft safely — " + kvr_core::os_error_text(EACCES));
  EXPECT_TRUE(entries_of(drafts).empty());
}

// A refusal of the core, wherever it arises, is passed on; the staged draft and the
// core's staging folder are gone and no package is left.
TEST_F(SealTest, CoreRefusalIsPassedOnAndTheDraftIsGone) {
  const struct {
    const char* what;
    os::Call call;
  } cases[] = {
      {"publication rename", os::Call::RenameNoReplace},  // the package's one create-only rename
      {"storage flush after it", os::Call::FsyncPath},    // after the 4 files and their folder
      {"file write", os::Call::Write},                    // the one after the staged draft's
  };
  for (const auto& c : cases) {
    FaultGuard guard;
    fs::create_directories(drafts);
    // Ordinals follow the case comments: the second write is the first one after the staged
    // draft's, and the sixth path flush comes after five for the four files and their folder. The
    // create-only rename happens once, so the first is failed.
    const int nth = c.call == os::Call::Write ? 2 : c.call == os::Call::FsyncPath ? 6 : 1;
    os::fault::fail_nth(c.call, nth, EIO);
    const auto out = seal(sample_draft());
    expect_refusal_shape(out);
    const std::string message = out["message"];
    // rfind at position 0 is a prefix test: the message must start with "REFUSED: ".
    EXPECT_EQ(message.rfind("REFUSED: ", 0), 0u) << c.what << ": " << message;
    EXPECT_NE(message.find(kvr_core::os_error_text(EIO)), std::string::npos)
        << c.what << ": " << message;
    EXPECT_TRUE(entries_of(drafts).empty()) << c.what;
    EXPECT_EQ(entries_of(souls), std::vector<std::string>{".studio-drafts"}) << c.what;
  }
}

// A read error in the checks after publication (the verification, the read-back) refuses
// with its own text and takes the new package back, so that the retry seals it.
TEST_F(SealTest, AFailedFinalCheckTakesThePackageBackAndTheRetrySeals) {
  FaultGuard guard;
  ASSERT_EQ(seal(sample_draft())["ok"], true);
  // Reads of one clean seal are counted first. The package is then removed so that each retry
  // takes the same path and makes the same number of reads.
  const auto reads = os::fault::calls_made(os::Call::Read);
  const auto id = entries_of(souls).back();
  ASSERT_TRUE(os::remove_all(souls / id));
  const std::string io = kvr_core::os_error_text(EIO);
  const struct {
    std::uint64_t read;  // counted back from the last read of the seal
    std::string message;
  } cases[] = {
      {0, "REFUSED: cannot read back sealed soul.md — " + io},
      {1, "REFUSED: newly written package did not verify — "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Reset before arming so the fault counts from the start of this seal. Reset again afterwards
    // so the retry at the end of the case runs with no fault.
    os::fault::reset();
    // read 0 fails the last read of the seal, the read-back of soul.md; read 1 fails the one
    // before it, in verification. With 40 reads counted, the cases fail reads 40 and 39.
    os::fault::fail_nth(os::Call::Read, static_cast<int>(reads - c.read), EIO);
    const auto out = seal(sample_draft());
    os::fault::reset();
    expect_refusal_shape(out);
    // Only the prefix is compared, because the verification message goes on with text of its own.
    EXPECT_EQ(out["message"].get<std::string>().rfind(c.message, 0), 0u) << out.text;
    EXPECT_EQ(entries_of(souls), std::vector<std::string>{".studio-drafts"});
    EXPECT_EQ(seal(sample_draft())["ok"], true);
    ASSERT_TRUE(os::remove_all(souls / id));
  }
}

TEST_F(SealTest, DistinctDraftsSealSideBySide) {
  const auto a = seal(sample_draft("River"));
  const auto b = seal(sample_draft("Stone"));
  ASSERT_EQ(a["ok"], true) << a.text;
  ASSERT_EQ(b["ok"], true) << b.text;
  EXPECT_NE(a["soulId"], b["soulId"]);
  // Three entries: the staging folder and one package for each of the two names.
  EXPECT_EQ(entries_of(souls).size(), 3u);
}

}  // namespace
}  // namespace kvr_studio_lib
