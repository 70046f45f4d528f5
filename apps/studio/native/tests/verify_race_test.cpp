// Verification against a racing process: while one process swaps a package's files (and,
// for stored packages, the package folder) for links that lead outside, FIFOs and a huge
// sparse file, verification reads nothing outside the package and never aborts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kvr_studio/verification.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

namespace fs = std::filesystem;
using studio_test::run;
using studio_test::sample_draft;
using studio_test::with_draft;

constexpr const char* PACKAGE_FILES[] = {"soul.md", "bedrock.lock.json", "ledger.jsonl"};
constexpr int ROUNDS = 4000;

// A child process that exchanges each `names` entry with its alternatives in a loop
// (renameat2 RENAME_EXCHANGE, so the package is whole again after every second swap)
// until the test ends it.
class Swapper {
 public:
  explicit Swapper(std::vector<std::pair<fs::path, fs::path>> pairs) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (unsigned long n = 0;; ++n) {
      const auto& [a, b] = pairs[n % pairs.size()];
      (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      if (n % 3 == 0) ::sched_yield();
      (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  ~Swapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class VerifyRaceTest : public studio_test::StudioTest {
 protected:
  void SetUp() override {
    soul_id = seal_sample();
    ASSERT_FALSE(soul_id.empty());
    package = souls / soul_id;
    const auto mine = run(host, "verify_soul", studio_test::soul_args(soul_id));
    ASSERT_EQ(mine["verdict"], "VERIFIED") << mine.text;
    own_bedrock = mine["bedrockHash"].get<std::string>();
    own_genesis = mine["genesisSha"].get<std::string>();

    // Another soul's package, outside: what it holds must never show in an answer.
    ScriptedHost other_host(temp / "other");
    const auto other = run(other_host, "seal_soul", with_draft(sample_draft("Brook")));
    ASSERT_EQ(other.record.value("ok", false), true) << other.text;
    const std::string other_id = other["soulId"].get<std::string>();
    outside = temp / "other" / "souls" / other_id;
    const auto theirs = run(other_host, "verify_soul", studio_test::soul_args(other_id));
    outside_hashes = {theirs["bedrockHash"].get<std::string>(),
                      theirs["genesisSha"].get<std::string>()};
    ASSERT_NE(outside_hashes.count(own_bedrock), 1u);

    // The alternatives, beside the package so that an exchange stays in one folder.
    alternatives = temp / "alt";
    fs::create_directories(alternatives);
    for (const char* name : PACKAGE_FILES) {
      const std::string base(name);
      fs::create_symlink(outside / base, alternatives / (base + ".link"));
      ASSERT_EQ(::mkfifo((alternatives / (base + ".fifo")).c_str(), 0600), 0);
      make_sparse(alternatives / (base + ".huge"));
    }
  }

  // A 100 GiB file that takes no disk: only its size is set.
  static void make_sparse(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{100} << 30), 0);
    ::close(fd);
  }

  std::vector<std::pair<fs::path, fs::path>> file_swaps() const {
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const char* name : PACKAGE_FILES) {
      for (const char* kind : {".link", ".fifo", ".huge"}) {
        pairs.emplace_back(package / name, alternatives / (std::string(name) + kind));
      }
    }
    return pairs;
  }

  // No answer may carry a hash over a file outside the package; a VERIFIED answer is
  // the package's own.
  void check(const VerifyOut& out) {
    ASSERT_TRUE(out.verdict == "VERIFIED" || out.verdict == "FAILED" || out.verdict == "MISSING")
        << out.verdict;
    for (const auto& hash : {out.bedrock_hash, out.genesis_sha}) {
      if (hash) {
        ASSERT_EQ(outside_hashes.count(*hash), 0u) << out.message;
      }
    }
    if (out.verdict == "VERIFIED") {
      ASSERT_EQ(out.bedrock_hash, own_bedrock);
      ASSERT_EQ(out.genesis_sha, own_genesis);
    }
  }

  std::string soul_id;
  fs::path package;
  fs::path outside;
  fs::path alternatives;
  std::string own_bedrock;
  std::string own_genesis;
  std::set<std::string> outside_hashes;
};

TEST_F(VerifyRaceTest, StoredPackageSwappedUnderVerifySoul) {
  auto pairs = file_swaps();
  // The package folder itself, exchanged with a link to the other package.
  fs::create_directory_symlink(outside, alternatives / "folder.link");
  pairs.emplace_back(package, alternatives / "folder.link");
  {
    const Swapper swapper(pairs);
    ASSERT_TRUE(swapper.started());
    for (int round = 0; round < ROUNDS; ++round) {
      check(verify_soul_in(souls, soul_id));
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(VerifyRaceTest, PickedPackageSwappedUnderVerifyPackage) {
  {
    const Swapper swapper(file_swaps());
    ASSERT_TRUE(swapper.started());
    for (int round = 0; round < ROUNDS; ++round) {
      check(verify_package_in(package));
      if (HasFatalFailure()) return;
    }
  }
}

// Without a racing process, each alternative in place gives its plain refusal: the huge
// file by its size, unread.
TEST_F(VerifyRaceTest, EachAlternativeInPlaceIsRefused) {
  for (const char* name : PACKAGE_FILES) {
    for (const char* kind : {".link", ".fifo", ".huge"}) {
      const fs::path alt = alternatives / (std::string(name) + kind);
      ASSERT_EQ(
          ::renameat2(AT_FDCWD, (package / name).c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE),
          0);
      const VerifyOut stored = verify_soul_in(souls, soul_id);
      const VerifyOut picked = verify_package_in(package);
      ASSERT_EQ(
          ::renameat2(AT_FDCWD, (package / name).c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE),
          0);
      SCOPED_TRACE(std::string(name) + kind);
      EXPECT_EQ(stored.verdict, "FAILED") << stored.message;
      EXPECT_EQ(picked.verdict, "FAILED") << picked.message;
      if (std::string(kind) == ".huge") {
        EXPECT_NE(stored.message.find("file is larger than"), std::string::npos) << stored.message;
        EXPECT_NE(picked.message.find("exceeds the Studio verification limit"), std::string::npos)
            << picked.message;
      }
    }
  }
  EXPECT_EQ(verify_soul_in(souls, soul_id).verdict, "VERIFIED");
}

}  // namespace
}  // namespace kvr_studio_lib
