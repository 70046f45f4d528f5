/*
 * Tests verification through the command handler: verify_soul checks a stored package by its id,
 * and verify_package checks a folder the scripted host's dialog answers with. The fixture seals a
 * sample package and copies it elsewhere so it can be tampered with, while expect_failure pins the
 * full shape of a failed answer. The cases cover id format, missing and tampered packages, picker
 * cancellation, links and file URLs, unsafe entry types, size limits, display text of undecodable
 * names, and path_from_dialog called directly.
 */
#include "kvr_studio/verification.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kvr_core/error.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
using studio_test::keys_of;
using studio_test::read_bytes;
using studio_test::run;
using studio_test::write_bytes;

// Every verify answer carries exactly these keys, in this order, because keys_of is compared to
// the whole list; adding, dropping or reordering a key in the answer fails these tests.
const std::vector<std::string> VERIFY_KEYS = {"ok",       "cancelled",  "verdict",     "message",
                                              "issues",   "soulId",     "bedrockHash", "genesisSha",
                                              "sealKind", "chainCount", "packageDir",  "coreReal"};

class VerificationTest : public studio_test::StudioTest {
 protected:
  studio_test::Outcome verify_soul(const std::string& id) {
    return run(host, "verify_soul", studio_test::soul_args(id));
  }

  // Clearing the host first means host.opened() records only this call's dialog, which the picker
  // test relies on when it expects exactly one opened dialog.
  studio_test::Outcome pick(DialogAnswer answer) {
    host.clear();
    host.answer_next(std::move(answer));
    return run(host, "verify_package", std::string("{}"));
  }
  studio_test::Outcome pick(const fs::path& folder) { return pick(DialogPath{folder.string()}); }

  // A copy of a sealed package at dir, for tampering.
  fs::path copy_package(const std::string& id, const fs::path& parent) {
    // The copy keeps the package's own folder name, because the picker refuses folders not named
    // soul_ plus twelve hex digits.
    fs::create_directories(parent);
    fs::copy(souls / id, parent / id, fs::copy_options::recursive);
    return parent / id;
  }

  // A failed verification is still an answer, not a rejection: its single issue repeats the
  // message, the identity fields are null and chainCount is zero.
  static void expect_failure(const studio_test::Outcome& out, const std::string& verdict,
                             const std::string& message) {
    ASSERT_FALSE(out.rejected) << out.text;
    EXPECT_EQ(keys_of(out.record), VERIFY_KEYS);
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["cancelled"], false);
    EXPECT_EQ(out["verdict"], verdict);
    EXPECT_EQ(out["message"], message);
    EXPECT_EQ(out["issues"], json::Value::array({message}));
    for (const char* key : {"soulId", "bedrockHash", "genesisSha", "sealKind", "packageDir"}) {
      EXPECT_TRUE(out[key].is_null()) << key;
    }
    EXPECT_EQ(out["chainCount"], 0);
  }
};

TEST_F(VerificationTest, StoredPackageVerifies) {
  const std::string id = seal_sample();
  const auto out = verify_soul(id);
  ASSERT_FALSE(out.rejected) << out.text;
  EXPECT_EQ(keys_of(out.record), VERIFY_KEYS);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["verdict"], "VERIFIED");
  EXPECT_EQ(out["issues"], json::Value::array());
  EXPECT_EQ(out["soulId"], id);
  EXPECT_EQ(out["sealKind"], "SOUL_INITIALIZED");
  EXPECT_EQ(out["chainCount"], 1);
  EXPECT_EQ(out["packageDir"], (souls / id).string());
  EXPECT_TRUE(out["bedrockHash"].is_string());
  EXPECT_TRUE(out["genesisSha"].is_string());
}

// Each id breaks the pattern one way: upper case, eleven hex digits, a path prefix, empty, or a
// trailing space. All of them end in a MISSING answer, never a rejection.
TEST_F(VerificationTest, MalformedIdsAreMissingWithoutRejection) {
  for (const char* id : {"SOUL_0123456789AB", "soul_0123456789a", "../soul_0123456789ab", "",
                         "soul_0123456789ab "}) {
    expect_failure(verify_soul(id), "MISSING", "REFUSED: soul_id must match soul_[0-9a-f]{12}");
  }
}

TEST_F(VerificationTest, WellFormedIdWithoutPackageIsTheCoresMissing) {
  // A well-formed id passes the format check, so this message comes from the core's lookup, and
  // packageDir is still filled in.
  const auto out = verify_soul("soul_0123456789ab");
  ASSERT_FALSE(out.rejected) << out.text;
  EXPECT_EQ(out["verdict"], "MISSING");
  EXPECT_EQ(out["message"], "soul package not found: " + (souls / "soul_0123456789ab").string());
  EXPECT_EQ(out["packageDir"], (souls / "soul_0123456789ab").string());
  EXPECT_EQ(out["chainCount"], 0);
}

TEST_F(VerificationTest, TamperedStoredPackageFails) {
  const std::string id = seal_sample();
  // Appending text changes soul.md's bytes, so they no longer match what the package recorded at
  // sealing.
  write_bytes(souls / id / "soul.md", read_bytes(souls / id / "soul.md") + "\nextra\n");
  const auto out = verify_soul(id);
  EXPECT_EQ(out["verdict"], "FAILED");
  EXPECT_EQ(out["ok"], false);
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(out["message"].get<std::string>().rfind("FAILED — ", 0), 0u) << out.text;
}

TEST_F(VerificationTest, PickerIsOpenedWithItsTitleAndCanBeCancelled) {
  const auto out = pick(DialogAnswer());
  ASSERT_EQ(host.opened().size(), 1u);
  EXPECT_EQ(host.opened()[0].kind, "folder");
  EXPECT_EQ(host.opened()[0].title, "Choose a sealed soul folder");
  EXPECT_FALSE(host.opened()[0].can_create_folders);
  EXPECT_EQ(out["cancelled"], true);
  EXPECT_EQ(out["verdict"], "MISSING");
  EXPECT_EQ(out["message"], "No folder selected; nothing was verified.");
  EXPECT_EQ(out["issues"], json::Value::array());
  // Cancelling must not even create the data folder.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(VerificationTest, PickedPackageVerifiesAlsoThroughALink) {
  const std::string id = seal_sample();
  const fs::path copy = copy_package(id, temp / "picked");
  const auto direct = pick(copy);
  EXPECT_EQ(direct["verdict"], "VERIFIED") << direct.text;
  EXPECT_EQ(direct["packageDir"], copy.string());

  // Through the link, packageDir reports the copy's real path, not the link's path.
  fs::create_directory_symlink(copy, temp / "link-to-package");
  const auto linked = pick(temp / "link-to-package");
  EXPECT_EQ(linked["verdict"], "VERIFIED") << linked.text;
  EXPECT_EQ(linked["packageDir"], copy.string());

  // The same folder given as a file URL must verify too.
  const auto by_url = pick(DialogUrl{"file://" + copy.string()});
  EXPECT_EQ(by_url["verdict"], "VERIFIED") << by_url.text;
}

TEST_F(VerificationTest, PickedFolderRefusals) {
  const std::string id = seal_sample();
  fs::create_directories(temp / "notes");
  write_bytes(temp / "plain-file", "x");
  expect_failure(pick(temp / "notes"), "MISSING",
                 "REFUSED: choose a package folder named soul_[0-9a-f]{12}");
  expect_failure(pick(temp / "plain-file"), "MISSING",
                 "REFUSED: selected path is not a regular directory");
  // The root folder has no name at all, which gives a different refusal than a folder with the
  // wrong name.
  expect_failure(pick(fs::path("/")), "MISSING",
                 "REFUSED: selected folder has no valid soul_id name");
  // The path does not exist, and the refusal ends with the system's text for ENOENT.
  expect_failure(pick(temp / "gone"), "MISSING",
                 "REFUSED: selected folder is unavailable — " + kvr_core::os_error_text(ENOENT));
  (void)id;
}

// Each case spoils its own fresh copy. A picked folder with an unsafe file is FAILED, not MISSING,
// and is refused before the core reads it.
TEST_F(VerificationTest, UnsafePackageFilesAreRefusedBeforeTheCoreReadsThem) {
  const std::string id = seal_sample();
  struct Case {
    const char* label;
    void (*spoil)(const fs::path&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ledger link",
       [](const fs::path& p) {
         fs::rename(p / "ledger.jsonl", p / "ledger.real");
         fs::create_symlink(p / "ledger.real", p / "ledger.jsonl");
       },
       "REFUSED: unsafe package — ledger.jsonl cannot be a symbolic link"},
      {"missing lock", [](const fs::path& p) { fs::remove(p / "bedrock.lock.json"); },
       "REFUSED: unsafe package — bedrock.lock.json is unavailable — " +
           kvr_core::os_error_text(ENOENT)},
      {"soul.md folder",
       [](const fs::path& p) {
         fs::remove(p / "soul.md");
         fs::create_directory(p / "soul.md");
       },
       "REFUSED: unsafe package — soul.md must be a regular file"},
      {"lock FIFO",
       [](const fs::path& p) {
         fs::remove(p / "bedrock.lock.json");
         ASSERT_EQ(::mkfifo((p / "bedrock.lock.json").c_str(), 0600), 0);
       },
       "REFUSED: unsafe package — bedrock.lock.json must be a regular file"},
      {"ledger socket",  // cannot even be opened
       [](const fs::path& p) {
         fs::remove(p / "ledger.jsonl");
         // Binding a Unix socket leaves a socket node at the ledger path that outlives the closed
         // descriptor; such a node cannot be opened as a file.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string where = (p / "ledger.jsonl").string();
         // sun_path has a fixed size, so a longer temporary path would be cut off; the assertion
         // stops the case instead.
         ASSERT_LT(where.size(), sizeof address.sun_path);
         std::copy(where.begin(), where.end(), address.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "REFUSED: unsafe package — ledger.jsonl must be a regular file"},
      {"oversized soul.md", [](const fs::path& p) { fs::resize_file(p / "soul.md", 2097153); },
       "REFUSED: unsafe package — soul.md exceeds the Studio verification limit of 2097152 bytes"},
      {"oversized lock",
       [](const fs::path& p) { fs::resize_file(p / "bedrock.lock.json", 1048577); },
       "REFUSED: unsafe package — bedrock.lock.json exceeds the Studio verification limit of "
       "1048576 bytes"},
      {"oversized ledger", [](const fs::path& p) { fs::resize_file(p / "ledger.jsonl", 67108865); },
       "REFUSED: unsafe package — ledger.jsonl exceeds the Studio verification limit of 67108864 "
       "bytes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered folders (case0, case1, …) keep each spoiled copy apart, so one case's damage never
    // reaches the next.
    const fs::path copy = copy_package(id, temp / ("case" + std::to_string(n++)));
    c.spoil(copy);
    SCOPED_TRACE(c.label);
    expect_failure(pick(copy), "FAILED", c.expected);
  }
}

// The oversized cases use one byte past each limit (2097153 for a 2097152 limit). Here soul.md is
// exactly 2097152 bytes, so it passes the safety check. The zero padding then fails in the core,
// whose message lacks the limit text, which shows the limit is inclusive.
TEST_F(VerificationTest, SizeLimitIsInclusive) {
  const std::string id = seal_sample();
  const fs::path copy = copy_package(id, temp / "limit");
  fs::resize_file(copy / "soul.md", 2097152);
  const auto out = pick(copy);
  // Past the safety checks: the core judges the padded text.
  EXPECT_EQ(out["verdict"], "FAILED");
  EXPECT_EQ(out["message"].get<std::string>().find("Studio verification limit"), std::string::npos);
  EXPECT_EQ(out["packageDir"], copy.string());
}

TEST_F(VerificationTest, PackageDirIsDisplayTextOfInvalidUtf8) {
  const std::string id = seal_sample();
  // The parent folder's name holds the byte 0xff, which is not valid UTF-8.
  const fs::path copy = copy_package(id, temp /
                                             "bad\xff"
                                             "name");
  const auto out = pick(copy);
  EXPECT_EQ(out["verdict"], "VERIFIED") << out.text;
  // packageDir shows the undecodable byte as the Unicode replacement character, while verification
  // still follows the real path.
  EXPECT_EQ(out["packageDir"], (temp / "bad\xef\xbf\xbdname" / id).string());
}

TEST_F(VerificationTest, UrlThatIsNoLocalPathRejects) {
  for (const char* url : {"https://example.invalid/soul_0123456789ab", "file://server/share/x",
                          "mailto:x", "not a url", "file:///tmp/%00x", "file:///caf%C3%A9/%2F",
                          "file:///a/..%2F..%2Fb", "file:///a/%2e%2E%2Fb", "file:///a%2fb"}) {
    // None of these give a usable local path: other hosts, other forms than a file path, an
    // encoded NUL, or an encoded slash. Each one is rejected outright with the same text.
    const auto out = pick(DialogUrl{url});
    EXPECT_TRUE(out.rejected) << url;
    EXPECT_EQ(out.text, "URL is not a valid path") << url;
  }
}

// Dot segments, including percent-encoded ones, are resolved, the query and fragment are dropped,
// and the host "localhost" is matched in any case.
TEST(PathFromDialog, PathsAndFileUrls) {
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file://LOCALHOST/tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:///", "/"},
      {"file:///a/./b/../c", "/a/c"},
      {"file:///a/b/..", "/a/"},
      {"file:///tmp/x?query#frag", "/tmp/x"},
      {"file:///caf%C3%A9/x%2Ey", "/café/x.y"},
      {"file:///a/%2e%2E/b", "/b"},
      {"anything:///tmp/y", "/tmp/y"},  // the scheme is not examined
  };
  for (const auto& [url, expected] : urls) {
    auto path = path_from_dialog(DialogUrl{url});
    ASSERT_TRUE(path.has_value()) << url;
    EXPECT_EQ(path->string(), expected) << url;
  }
  auto plain = path_from_dialog(DialogPath{"relative/dir"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->string(), "relative/dir");
  // The explicit length of 15 keeps the embedded NUL, which path_from_dialog refuses instead of
  // cutting the path short.
  auto cut = path_from_dialog(DialogPath{std::string("/tmp/card\0.json", 15)});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "selected path holds a NUL byte");
}

}  // namespace
}  // namespace kvr_studio_lib
