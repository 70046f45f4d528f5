/*
 * Tests the save_verification_card command and the atomic_create helper through a scripted host.
 * Each CardsTest case seals the sample draft in SetUp. It then answers the host's save dialog with
 * a path, a URL or a cancel, and checks both the JSON answer record and what is left in the cards
 * folder. Malformed soul ids and packages that no longer verify must be refused before any dialog
 * opens. Existing files, links, missing folders and OS faults injected through os::fault must
 * leave the destination and the folder as they were. Each fault loop pass holds a FaultGuard while
 * it injects.
 */
#include "kvr_studio/cards.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kvr_core/error.hpp"
#include "kvr_studio/storage.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace os = kvr_core::os;
using studio_test::entries_of;
using studio_test::FaultGuard;
using studio_test::keys_of;
using studio_test::parse_json;
using studio_test::read_bytes;
using studio_test::run;
using studio_test::sample_draft;
using studio_test::TempDir;
using studio_test::with_draft;
using studio_test::write_bytes;

// Fixture adding a sealed soul id and an output folder under the base fixture's temp directory.
// Its save helpers clear the host and queue one dialog answer per save, so host.opened() only ever
// shows the latest save's dialog.
class CardsTest : public studio_test::StudioTest {
 protected:
  // Built from the base fixture's temp member. SetUp creates it, and entries_of and
  // no_temporary_card_files inspect it after each save.
  fs::path out_dir = temp / "cards";
  std::string id;

  void SetUp() override {
    // A card needs a package that verifies, so every test starts from a fresh seal. The ASSERT
    // stops the test before any save if sealing is refused.
    const auto sealed = run(host, "seal_soul", with_draft(sample_draft()));
    ASSERT_EQ(sealed.record.value("ok", false), true) << sealed.text;
    id = sealed["soulId"];
    fs::create_directories(out_dir);
  }

  studio_test::Outcome save(const std::string& soul_id, DialogAnswer answer) {
    // Clearing first drops dialogs recorded by earlier saves in the same test. Without it, the
    // empty and size-one checks on host.opened() would count them.
    host.clear();
    // The answer must be queued before the command runs, because the dialog is opened during run.
    host.answer_next(std::move(answer));
    return run(host, "save_verification_card", studio_test::soul_args(soul_id));
  }
  studio_test::Outcome save_to(const fs::path& destination) {
    return save(id, DialogPath{destination.string()});
  }

  // A refusal is a normal answer rather than a rejected call: ok false, refused true, cancelled
  // false, a null savedPath and exactly the given message.
  static void expect_refused(const studio_test::Outcome& out, const std::string& message) {
    ASSERT_FALSE(out.rejected) << out.text;
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["refused"], true);
    EXPECT_EQ(out["cancelled"], false);
    EXPECT_EQ(out["message"], message);
    EXPECT_TRUE(out["savedPath"].is_null());
  }

  // Temporary card files share the .kvr-card- prefix. rfind at position 0 is a prefix test, so for
  // example .kvr-card-123-4.tmp counts as one.
  bool no_temporary_card_files() const {
    for (const auto& name : entries_of(out_dir)) {
      if (name.rfind(".kvr-card-", 0) == 0) return false;
    }
    return true;
  }
};

TEST_F(CardsTest, WritesTheCardAfterAFreshVerification) {
  const fs::path destination = out_dir / "card.json";
  const auto out = save_to(destination);
  ASSERT_FALSE(out.rejected) << out.text;
  // The record's key order is checked exactly, not just which keys are present.
  EXPECT_EQ(keys_of(out.record), (std::vector<std::string>{"ok", "refused", "cancelled", "message",
                                                           "savedPath", "coreReal"}));
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["refused"], false);
  EXPECT_EQ(out["message"],
            "Verification card written atomically after a fresh kvr-core verification.");
  EXPECT_EQ(out["savedPath"], destination.string());

  ASSERT_EQ(host.opened().size(), 1u);
  const auto& dialog = host.opened()[0];
  EXPECT_EQ(dialog.kind, "save");
  EXPECT_EQ(dialog.title, "Save KVR verification card");
  // The suggested file name is the soul id followed by -verification.json.
  EXPECT_EQ(dialog.default_name, id + "-verification.json");
  EXPECT_EQ(dialog.filter.name, "JSON");
  EXPECT_EQ(dialog.filter.extension, "json");

  const std::string bytes = read_bytes(destination);
  ASSERT_FALSE(bytes.empty());
  // Together with the next check, this says the file ends in exactly one newline: the last byte is
  // a newline and the last two bytes are not both newlines.
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes.substr(bytes.size() - 2), "\n\n");
  const json::Value card = parse_json(bytes);
  EXPECT_EQ(keys_of(card),
            (std::vector<std::string>{"schema", "verdict", "claim", "soul_id", "bedrock_hash",
                                      "genesis_sha", "chain_count", "seal_kind"}));
  // A separate verify_soul run supplies the bedrock and genesis hashes the card must repeat.
  const auto verified = run(host, "verify_soul", "{\"soulId\":\"" + id + "\"}");
  EXPECT_EQ(card["schema"], "quorvane.verification_card.v1");
  EXPECT_EQ(card["verdict"], "VERIFIED");
  EXPECT_EQ(card["claim"],
            "Package integrity verified by kvr-core; not a private-key signature or proof of "
            "consciousness.");
  EXPECT_EQ(card["soul_id"], id);
  EXPECT_EQ(card["bedrock_hash"], verified["bedrockHash"]);
  EXPECT_EQ(card["genesis_sha"], verified["genesisSha"]);
  // A freshly sealed soul has a chain count of 1.
  EXPECT_EQ(card["chain_count"], 1);
  EXPECT_EQ(card["seal_kind"], "KVR-sealed");
  // The pretty form, two-space indentation.
  EXPECT_EQ(bytes.substr(0, 47), "{\n  \"schema\": \"quorvane.verification_card.v1\",\n");
  // Only the card remains, so a successful save leaves no temporary file behind.
  EXPECT_EQ(entries_of(out_dir), std::vector<std::string>{"card.json"});
}

TEST_F(CardsTest, CardsThatCannotBeMadeAreRefusedBeforeAnyDialog) {
  // Uppercase letters fail the soul_[0-9a-f]{12} pattern. The save is refused without opening a
  // dialog.
  expect_refused(save("SOUL_0123456789AB", DialogPath{(out_dir / "a.json").string()}),
                 "REFUSED: soul_id must match soul_[0-9a-f]{12}");
  EXPECT_TRUE(host.opened().empty());

  // Appending to soul.md after sealing breaks verification. The refusal then begins with the
  // FAILED verdict and still comes before any dialog.
  write_bytes(souls / id / "soul.md", read_bytes(souls / id / "soul.md") + "edited\n");
  const auto tampered = save_to(out_dir / "b.json");
  ASSERT_FALSE(tampered.rejected);
  const std::string message = tampered["message"];
  EXPECT_EQ(message.rfind("REFUSED: soul verification failed — FAILED — ", 0), 0u) << message;
  EXPECT_TRUE(host.opened().empty());
  EXPECT_TRUE(entries_of(out_dir).empty());
}

TEST_F(CardsTest, CancelledDialogWritesNothing) {
  // A default-constructed DialogAnswer stands for a cancelled dialog: refused stays false and
  // nothing is written.
  const auto out = save(id, DialogAnswer());
  ASSERT_FALSE(out.rejected);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["refused"], false);
  EXPECT_EQ(out["cancelled"], true);
  EXPECT_EQ(out["message"], "Save cancelled; no file was written.");
  EXPECT_TRUE(out["savedPath"].is_null());
  EXPECT_TRUE(entries_of(out_dir).empty());
}

TEST_F(CardsTest, ExistingDestinationIsNeverTouched) {
  write_bytes(out_dir / "card.json", "mine");
  expect_refused(save_to(out_dir / "card.json"),
                 "REFUSED: destination already exists; choose a new filename");
  EXPECT_EQ(read_bytes(out_dir / "card.json"), "mine");
  // Also when the name is a link to an existing file.
  fs::create_symlink(out_dir / "card.json", out_dir / "link.json");
  expect_refused(save_to(out_dir / "link.json"),
                 "REFUSED: destination already exists; choose a new filename");
  EXPECT_EQ(read_bytes(out_dir / "card.json"), "mine");
  EXPECT_TRUE(no_temporary_card_files());
}

TEST_F(CardsTest, DanglingLinkFailsAtTheHardLink) {
  // The link's target does not exist, so the name looks free to an existence check. The
  // create-only naming step still finds the name taken and reports EEXIST, and the target file is
  // never created.
  fs::create_symlink(temp / "nowhere.json", out_dir / "dangling.json");
  expect_refused(save_to(out_dir / "dangling.json"),
                 "REFUSED: destination was not created — " + kvr_core::os_error_text(EEXIST));
  EXPECT_FALSE(fs::exists(temp / "nowhere.json"));
  EXPECT_TRUE(fs::is_symlink(out_dir / "dangling.json"));
  EXPECT_TRUE(no_temporary_card_files());
}

TEST_F(CardsTest, DestinationFolderMustExist) {
  // A missing parent folder is refused with ENOENT before any file is created.
  expect_refused(save_to(temp / "missing" / "card.json"),
                 "REFUSED: destination folder is unavailable — " + kvr_core::os_error_text(ENOENT));
}

TEST_F(CardsTest, DialogUrlIsTurnedIntoAPath) {
  // The %20 in the file URL is percent-decoded, so the card is saved as "by url.json".
  const auto out = save(id, DialogUrl{"file://" + (out_dir / "by%20url.json").string()});
  ASSERT_FALSE(out.rejected) << out.text;
  EXPECT_EQ(out["savedPath"], (out_dir / "by url.json").string());
  EXPECT_TRUE(fs::exists(out_dir / "by url.json"));
  // A non-file URL rejects the whole call with that text, rather than giving a refusal record.
  const auto bad = save(id, DialogUrl{"https://example.invalid/card.json"});
  EXPECT_TRUE(bad.rejected);
  EXPECT_EQ(bad.text, "URL is not a valid path");
}

TEST_F(CardsTest, WriteFailuresLeaveNoTemporaryFile) {
  // One pass for each kind of call the card file's write goes through, each failed at the card
  // file's own call.
  for (const os::Call call : {os::Call::Write, os::Call::Fsync, os::Call::Close}) {
    FaultGuard guard;
    // A dry run finds the position of the card file's own call: the last of its kind
    // in a save (building the card only reads).
    ASSERT_EQ(save_to(out_dir / "dry.json").record.value("ok", false), true);
    const auto position = os::fault::calls_made(call);
    // The dry card is removed and the counters are reset, so the failing save counts calls from
    // zero again and fail_nth hits the same position.
    fs::remove(out_dir / "dry.json");
    os::fault::reset();
    os::fault::fail_nth(call, static_cast<int>(position), EIO);
    expect_refused(save_to(out_dir / "card.json"), "REFUSED: " + kvr_core::os_error_text(EIO));
    // Neither the card nor a temporary file remains after the injected failure.
    EXPECT_TRUE(entries_of(out_dir).empty());
  }
}

// The create-only naming step (a rename, or a hard link where the file system cannot
// rename create-only) or the flush of the folder after it fails: nothing is left.
TEST_F(CardsTest, NamingOrFlushFailureRemovesEveryFile) {
  // Each case lists faults to inject at the first call of a kind, and the errno the refusal text
  // must show.
  const struct {
    const char* what;
    std::vector<std::pair<os::Call, int>> faults;
    int shown;
  } cases[] = {
      {"rename", {{os::Call::RenameNoReplace, EXDEV}}, EXDEV},
      {"link fallback", {{os::Call::RenameNoReplace, EINVAL}, {os::Call::Link, EXDEV}}, EXDEV},
      {"folder flush", {{os::Call::FsyncPath, EIO}}, EIO},
  };
  for (const auto& c : cases) {
    FaultGuard guard;
    // In the link fallback case, EINVAL on the create-only rename leads to the link, whose EXDEV
    // is the error shown.
    for (const auto& [call, error] : c.faults) os::fault::fail_nth(call, 1, error);
    expect_refused(save_to(out_dir / "card.json"),
                   "REFUSED: destination was not created — " + kvr_core::os_error_text(c.shown));
    EXPECT_TRUE(entries_of(out_dir).empty()) << c.what;
  }
}

TEST_F(CardsTest, SixteenTakenTemporaryNamesExhaustTheCandidates) {
  // UNIQUE_FILE's current value predicts the next temporary numbers. If it reads 7, the names
  // .kvr-card-<pid>-7.tmp through -22.tmp are taken, which uses up all sixteen candidates.
  const std::uint64_t first = UNIQUE_FILE.load();
  for (std::uint64_t n = first; n < first + 16; ++n) {
    write_bytes(
        out_dir / (".kvr-card-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp"),
        "x");
  }
  expect_refused(save_to(out_dir / "card.json"), "REFUSED: could not allocate an atomic card file");
  EXPECT_FALSE(fs::exists(out_dir / "card.json"));
  // Only the sixteen placeholder files remain; the refused save adds nothing.
  EXPECT_EQ(entries_of(out_dir).size(), 16u);
}

TEST(AtomicCreate, Bounds) {
  TempDir temp;
  // 65536 bytes is the largest card accepted: 65537 bytes is refused, and 65536 bytes is written
  // whole.
  EXPECT_EQ(atomic_create(temp / "big.json", std::string(65537, 'x')).error().text(),
            "verification card exceeds 65536 bytes");
  EXPECT_TRUE(atomic_create(temp / "max.json", std::string(65536, 'x')).has_value());
  EXPECT_EQ(fs::file_size(temp / "max.json"), 65536u);
  // The root path always exists, so it is refused as an existing destination.
  EXPECT_EQ(atomic_create(fs::path("/"), "x").error().text(),
            "destination already exists; choose a new filename");
  // The missing nothere component makes the folder unavailable with ENOENT, even though the path
  // would lexically reduce to temp.
  EXPECT_EQ(atomic_create(temp / "nothere" / "..", "x").error().text(),
            "destination folder is unavailable — " + kvr_core::os_error_text(ENOENT));
}

}  // namespace
}  // namespace kvr_studio_lib
