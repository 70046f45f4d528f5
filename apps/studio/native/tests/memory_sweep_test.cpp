// The harness under address-space limits, in small steps from the lowest limit at which
// the program loads up to where every command succeeds: authoring and sealing the
// largest draft, verifying a package both ways and exporting it. No run ends by a
// signal; every request is answered with its success or a refusal; a refused seal or
// export leaves nothing behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kvr_core/os.hpp"
#include "kvr_studio/records.hpp"
#include "size_bound_draft.hpp"
#include "sweep_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;

constexpr std::size_t KiB = 1024;
constexpr std::size_t kStep = 256 * KiB;
// The sweep ends after this many steps in a row where everything succeeded.
constexpr int kSuccessesToStop = 16;
constexpr int kMaxPoints = 240;
// What the dynamic loader answers when it cannot map the program's libraries.
constexpr int kLoaderFailed = 127;

struct Ran {
  int status = 0;  // exit status, or minus the signal that ended the run
  std::vector<std::string> lines;
  std::string err;
};

// Runs the harness on `input` with its address space limited to `limit` bytes.
Ran run_harness(const fs::path& work, const fs::path& data, const std::string& input,
                std::optional<std::size_t> limit) {
  sweep::write_bytes(work / "in", input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (limit) {
      const struct rlimit rl { *limit, *limit };
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(90);
    }
    const int in = ::open((work / "in").c_str(), O_RDONLY);
    const int out = ::open((work / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(91);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(KVR_STUDIO_HARNESS, "kvr_studio_harness", "--data-dir", data.c_str(), nullptr);
    ::_exit(92);
  }
  Ran ran;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ran.status = 93;
    return ran;
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::string out = sweep::read_bytes(work / "out");
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    ran.lines.push_back(out.substr(at, end - at));
  ran.err = sweep::read_bytes(work / "err");
  return ran;
}

// The draft at the size bound, as the page sends it.
json::Value largest_draft(const std::string& name) {
  auto river = kvr_studio_lib::decode_author_draft(
      *json::parse(*kvr_core::os::read_file(KVR_RIVER_DRAFT_JSON)));
  river->identity.name = name;
  return *json::parse(kvr_studio_lib::draft_compact_json(kvr_test::at_size_bound(*river)));
}

std::string request(const std::string& cmd, json::Value args,
                    std::optional<fs::path> dialog = std::nullopt) {
  json::Value r = json::Value::object();
  json::push_entry(r, "cmd", cmd);
  json::push_entry(r, "args", std::move(args));
  if (dialog) {
    json::Value answer = json::Value::object();
    json::push_entry(answer, "path", dialog->string());
    json::push_entry(r, "dialog", std::move(answer));
  }
  return json::to_compact(r) + "\n";
}

json::Value with(const std::string& key, json::Value value) {
  json::Value args = json::Value::object();
  json::push_entry(args, key, std::move(value));
  return args;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

enum Answer { Success, Refusal, Unread, Wrong };

// How the k-th command of a run was answered.
Answer judge(std::size_t k, const std::string& line) {
  if (line == R"({"error":"not enough memory to answer the request"})") return Unread;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->contains("answer")) return Wrong;
  const json::Value& a = (*parsed)["answer"];
  const std::string message = a.value("message", std::string());
  const bool memory =
      message.rfind("REFUSED: ", 0) == 0 && (message.find("memory") != std::string::npos ||
                                             message.find("std::bad_alloc") != std::string::npos);
  if (k == 2 || k == 3) {  // the verifications: a verdict, or a refusal in a FAILED one
    if (a.value("verdict", std::string()) == "VERIFIED" && a.value("ok", false)) return Success;
    return a.value("verdict", std::string()) == "FAILED" && memory ? Refusal : Wrong;
  }
  if (a.value("ok", false)) return Success;
  return memory && a.value("refused", false) ? Refusal : Wrong;
}

TEST(MemorySweep, EveryRequestIsAnsweredAtEveryAddressSpaceLimit) {
  if (sweep::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limits";
  sweep::ScratchDir scratch("kvr-memory", true);
  const fs::path work = scratch.path();
  const fs::path run = work / "run", app = run / "app", dest = run / "dest";
  const fs::path kept = work / "kept";

  // The package the verifications and the export read, sealed once at the run path.
  fs::create_directories(run);
  const Ran sealed =
      run_harness(work, app, request("seal_soul", with("draft", largest_draft("Bound"))), {});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  ASSERT_EQ(sealed.lines.size(), 1u);
  const auto first = json::parse(sealed.lines[0]);
  ASSERT_TRUE(first && (*first)["answer"].value("ok", false)) << sealed.lines[0].substr(0, 300);
  const std::string soul_id = (*first)["answer"]["soulId"].get<std::string>();
  const fs::path package = app / "souls" / soul_id;
  const sweep::Tree package_tree = sweep::snapshot(package);
  sweep::copy_tree(app, kept);

  const json::Value draft = largest_draft("Sealed");
  const std::string input = request("author_soul", with("draft", draft)) +
                            request("seal_soul", with("draft", draft)) +
                            request("verify_soul", with("soulId", soul_id)) +
                            request("verify_package", json::Value::object(), package) +
                            request("export_plugin", with("soulId", soul_id), dest);
  const auto fresh_run = [&] {
    fs::remove_all(run);
    fs::create_directories(dest);
    sweep::copy_tree(kept, app);
  };

  // The lowest limit at which the loader can map the program, to the step.
  std::size_t low = 8 << 20, high = 512 << 20;
  ASSERT_NE(run_harness(work, app, "", high).status, kLoaderFailed);
  while (high - low > kStep / 2) {
    const std::size_t mid = (low + high) / 2;
    (run_harness(work, app, "", mid).status == kLoaderFailed ? low : high) = mid;
  }

  const char* const names[] = {"author_soul", "seal_soul", "verify_soul", "verify_package",
                               "export_plugin"};
  int counts[5][3] = {};
  int cannot_start = 0, points = 0, successes_in_a_row = 0;
  std::size_t limit = high;
  for (; points < kMaxPoints && successes_in_a_row < kSuccessesToStop; ++points, limit += kStep) {
    SCOPED_TRACE(std::to_string(limit / KiB) + " KiB");
    fresh_run();
    const Ran ran = run_harness(work, app, input, limit);
    ASSERT_GE(ran.status, 0) << "ended by signal " << -ran.status << "\n" << ran.err;
    if (ran.status == 1) {
      // It could not start: it says so, answers nothing and changes nothing.
      EXPECT_EQ(ran.err, "kvr_studio_harness: not enough memory to start\n");
      EXPECT_TRUE(ran.lines.empty());
      EXPECT_EQ(sweep::snapshot(app), sweep::snapshot(kept));
      ++cannot_start;
      successes_in_a_row = 0;
      continue;
    }
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_EQ(ran.lines.size(), 5u) << ran.err;
    bool all = true;
    Answer answers[5];
    for (std::size_t k = 0; k < 5; ++k) {
      answers[k] = judge(k, ran.lines[k]);
      EXPECT_NE(answers[k], Wrong) << names[k] << ": " << ran.lines[k].substr(0, 400);
      if (answers[k] != Wrong) ++counts[k][answers[k]];
      all = all && answers[k] == Success;
    }
    successes_in_a_row = all ? successes_in_a_row + 1 : 0;

    // Storage: the package read, untouched; the sealed one only when the seal answered
    // ok; no staged draft and no staging folder left.
    EXPECT_EQ(sweep::snapshot(package), package_tree);
    EXPECT_TRUE(names_in(app / "souls" / ".studio-drafts").empty());
    std::vector<std::string> souls = names_in(app / "souls");
    std::erase(souls, ".studio-drafts");
    std::erase(souls, soul_id);
    EXPECT_EQ(souls.size(), answers[1] == Success ? 1u : 0u) << ::testing::PrintToString(souls);
    // The export folder: the plugin when the export answered ok, else empty.
    EXPECT_EQ(names_in(dest).empty(), answers[4] != Success)
        << ::testing::PrintToString(names_in(dest));
  }
  EXPECT_EQ(successes_in_a_row, kSuccessesToStop)
      << "no limit up to " << limit / KiB << " KiB where everything succeeds";

  std::string summary = "swept " + std::to_string(high / KiB) + "–" +
                        std::to_string((limit - kStep) / KiB) + " KiB in " +
                        std::to_string(kStep / KiB) + " KiB steps: " + std::to_string(points) +
                        " runs, " + std::to_string(cannot_start) + " could not start";
  for (std::size_t k = 0; k < 5; ++k) {
    summary += "; " + std::string(names[k]) + " " + std::to_string(counts[k][Success]) + " ok, " +
               std::to_string(counts[k][Refusal]) + " refused, " +
               std::to_string(counts[k][Unread]) + " unread";
  }
  std::printf("%s\n", summary.c_str());
  RecordProperty("sweep", summary);
}

}  // namespace
