// Verifying a package at the Studio's size limits (soul.md of 2 MiB, ledger.jsonl of
// 64 MiB of valid chained events) against the physical floor: `openssl dgst -sha256`
// over the same three files, timed as a whole process. After the benchmarks a summary
// prints medians, their ratio, and the peak resident memory of one verification run in
// a fresh process (this program started again with --verify-once).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.hpp"
#include "kvr_core/bedrock.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/verify.hpp"

extern char** environ;

namespace {

namespace os = kvr_core::os;
namespace json = kvr_core::json;
namespace ledger = kvr_core::ledger;
namespace bedrock = kvr_core::bedrock;
using std::filesystem::path;

// 2u << 20 is 2,097,152 bytes (2 MiB) and 64u << 20 is 67,108,864 bytes (64 MiB); these are the
// sizes the generated soul.md and ledger.jsonl are grown to stay under.
constexpr std::size_t SOUL_LIMIT = 2u << 20;
constexpr std::size_t LEDGER_LIMIT = 64u << 20;

// Truncates or creates the file with mode 0600 and ends the whole program on any failure,
// including a failed close, so a benchmark never runs on a half-written package.
void write_file(const path& p, std::string_view bytes) {
  auto f = os::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f || !os::write_all(*f, bytes) || !f->close()) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

// The River sample soul grown to just under 2 MiB: the bulk sits half in bedrock section
// 1 and half in section 3, which the bedrock leaves out.
std::string big_soul() {
  auto sample = os::read_file(KVR_RIVER_SOUL_MD);
  if (!sample) {
    std::fprintf(stderr, "cannot read %s: %s\n", KVR_RIVER_SOUL_MD, sample.error().text().c_str());
    std::exit(1);
  }
  std::string soul = std::move(sample).value();
  std::string filler;
  const std::string line =
      "The archive keeps every deed, map and letter of the valley, \"as written\".\n";
  // The 64 bytes are a margin. Each filler block stays under half of room, so the two copies
  // together stay under it. For a 4,000-byte sample, room is 2,093,088 and each block is under
  // 1,046,544 bytes.
  const std::size_t room = SOUL_LIMIT - soul.size() - 64;
  while (filler.size() + line.size() < room / 2) filler += line;
  // Each heading is looked up afresh, so inserting filler under one heading does not move the
  // other's position. The filler goes right after the heading's blank line.
  for (const std::string heading : {"## 3 — Dedications\n\n", "## 1 — Identity\n\n"})
    soul.insert(soul.find(heading) + heading.size(), filler);
  return soul;
}

// Copies the lock's sections into a JSON object in the map's sorted key order, the form the
// amendment payloads carry.
json::Value sections_value(const std::map<std::string, std::string>& sections) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : sections) json::push_entry(out, k, v);
  return out;
}

struct Package {
  path store;
  std::string soul_id;
  std::size_t bytes = 0;  // soul.md + bedrock.lock.json + ledger.jsonl
  std::size_t events = 0;
};

// Seals the big soul, then grows its ledger with SOUL_AMENDED events up to the limit;
// the last amendment (and the rewritten lock) carry the real bedrock again, so the
// package verifies.
Package make_package(const path& dir) {
  Package pkg;
  pkg.store = dir / "store";
  write_file(dir / "draft.md", big_soul());
  const auto sealed = kvr_core::init::seal_soul_create_only(dir / "draft.md", pkg.store);
  if (!sealed.ok) {
    std::fprintf(stderr, "seal failed: %s\n", sealed.message.c_str());
    std::exit(1);
  }
  pkg.soul_id = *sealed.soul_id;
  const path folder = *sealed.package_dir;
  auto doc = kvr_core::soul::read_soul_file(folder / "soul.md");
  bedrock::BedrockLock lock = bedrock::build_bedrock_lock(*doc, pkg.soul_id);
  const json::Value real_sections = sections_value(lock.sections);

  // Only the last event of the freshly sealed ledger is kept as the chain head. The rewritten
  // ledger starts from its line in bytes.
  std::vector<ledger::LedgerEvent> chain = *ledger::load_ledger(folder / "ledger.jsonl");
  std::string bytes = ledger::event_line(chain.back());
  std::string current_hash = lock.bedrock_hash;
  json::Value current_sections = real_sections;
  // The lambda captures current_hash and current_sections by reference. Each amendment's prior
  // values are therefore whatever the previous loop step left there.
  const auto amendment = [&](std::uint64_t version, const std::string& hash,
                             const json::Value& sections) {
    json::Value hashes = json::Value::object();
    json::push_entry(hashes, "prior", current_sections);
    json::push_entry(hashes, "current", sections);
    json::Value p = json::Value::object();
    json::push_entry(p, "soul_id", pkg.soul_id);
    json::push_entry(p, "version", version);
    json::push_entry(p, "prior_bedrock_hash", current_hash);
    json::push_entry(p, "bedrock_hash", hash);
    json::push_entry(p, "section_hashes", std::move(hashes));
    return p;
  };
  for (std::uint64_t version = 2;; ++version) {
    // Made-up bedrock hashes depend only on the version, so every run builds the same ledger. The
    // four section hashes derive from that hash.
    const std::string fake = kvr_core::hash::sha256_hex("bedrock " + std::to_string(version));
    json::Value fake_sections = json::Value::object();
    for (const char* k : {"1", "2", "6", "9"}) {
      json::push_entry(fake_sections, k, kvr_core::hash::sha256_hex(fake + k));
    }
    // Reserve room for the closing amendment back to the real bedrock.
    ledger::LedgerEvent next =
        ledger::build_event("SOUL_AMENDED", amendment(version, fake, fake_sections), &chain.back());
    const std::string line = ledger::event_line(next);
    // The loop stops while there is still room for one more line of about this size plus 64 bytes.
    // For example, with bytes at 67,104,000 and a 4,000-byte line, 67,112,064 exceeds 67,108,864,
    // so the closing amendment is written instead.
    if (bytes.size() + 2 * line.size() + 64 > LEDGER_LIMIT) {
      // The lock takes the closing amendment's version and prior hash, so the lock written below
      // agrees with the ledger's last event.
      lock.version = static_cast<std::uint32_t>(version);
      lock.prior_bedrock_hash = current_hash;
      ledger::LedgerEvent last = ledger::build_event(
          "SOUL_AMENDED", amendment(version, lock.bedrock_hash, real_sections), &chain.back());
      bytes += ledger::event_line(last);
      chain.push_back(std::move(last));
      break;
    }
    bytes += line;
    current_hash = fake;
    current_sections = fake_sections;
    // Keeping a single event bounds memory while tens of megabytes of lines accumulate in bytes.
    chain.clear();  // only the last event is needed to chain the next
    chain.push_back(std::move(next));
    ++pkg.events;
  }
  // Adds the event the ledger text started from and the closing amendment; the loop counted only
  // the made-up amendments.
  pkg.events += 2;
  write_file(folder / "ledger.jsonl", bytes);
  const std::string lock_text = bedrock::lock_to_pretty_json(lock);
  write_file(folder / "bedrock.lock.json", lock_text);
  // soul.md is read back from disk because sealing wrote it. The total feeds every benchmark's
  // bytes figure.
  pkg.bytes = bytes.size() + lock_text.size() + os::read_file(folder / "soul.md")->size();
  return pkg;
}

path package_file(const Package& pkg, const char* name) { return pkg.store / pkg.soul_id / name; }

// Runs a program to its end; returns its wall time in seconds.
double run_process(std::vector<std::string> args) {
  // The argv pointers point into args, which this function owns by value, so they stay valid until
  // the child is waited for.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so its digest output costs no terminal time in
  // the measurement.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so process creation, run and exit are all inside the
  // measured time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  // A child that is killed by a signal or exits non-zero ends the benchmark program, rather than
  // letting a failed run's short time count.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return seconds;
}

std::vector<std::string> openssl_args(const Package& pkg) {
  return {"openssl",
          "dgst",
          "-sha256",
          package_file(pkg, "soul.md").string(),
          package_file(pkg, "bedrock.lock.json").string(),
          package_file(pkg, "ledger.jsonl").string()};
}

// The package is built once, on the first call, into a fresh temporary folder. All benchmarks and
// the summary then share it. Building it falls outside any benchmark whose timed loop starts after
// this call.
const Package& package() {
  static const Package PKG = [] {
    char tmpl[] = "/tmp/kvr-verify-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::exit(1);
    return make_package(tmpl);
  }();
  return PKG;
}

void check_verified(const kvr_core::verify::VerifyResult& r) {
  // A verdict other than "VERIFIED" ends the program. A failing verification would otherwise be
  // timed as if it were real work.
  if (r.verdict != "VERIFIED") {
    std::fprintf(stderr, "package did not verify: %s\n", r.message.c_str());
    std::exit(1);
  }
}

void BM_VerifyPackageAtLimits(benchmark::State& state) {
  state.SetLabel("floor:BM_Sha256_PackageFloor goal:2.5");
  const Package& pkg = package();
  for (auto _ : state) {
    // Verification is run through the full store lookup by soul id on each iteration, reading all
    // three files from disk.
    auto r = kvr_core::verify::soul_verify(pkg.soul_id, pkg.store);
    check_verified(r);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkg.bytes));
  state.counters["events"] = static_cast<double>(pkg.events);
}
BENCHMARK(BM_VerifyPackageAtLimits)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Where the time goes: the streamed chain check alone, and the whole-file reader that
// builds every event (the Ledger operations use it; verification does not).
void BM_ScanAndCheckLedgerOnly(benchmark::State& state) {
  const Package& pkg = package();
  for (auto _ : state) {
    // A fresh ChainCheck for each pass. It is fed event by event through the scan callback, so no
    // vector of events is kept.
    ledger::ChainCheck chain;
    auto scanned = ledger::scan_ledger(package_file(pkg, "ledger.jsonl"),
                                       [&](const ledger::ScannedEvent& e) { chain.add(e); });
    benchmark::DoNotOptimize(chain.result());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkg.bytes));
}
BENCHMARK(BM_ScanAndCheckLedgerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadAndCheckLedgerOnly(benchmark::State& state) {
  const Package& pkg = package();
  for (auto _ : state) {
    // Unlike the scan above, the whole ledger is first loaded as a vector of events and then
    // checked.
    auto events = ledger::load_ledger(package_file(pkg, "ledger.jsonl"));
    benchmark::DoNotOptimize(ledger::verify_events(*events));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkg.bytes));
}
BENCHMARK(BM_LoadAndCheckLedgerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor in process: SHA-256 of the three files' bytes, read through one buffer.
void BM_Sha256_PackageFloor(benchmark::State& state) {
  const Package& pkg = package();
  for (auto _ : state) {
    for (const char* name : {"soul.md", "bedrock.lock.json", "ledger.jsonl"}) {
      benchmark::DoNotOptimize(kvr_core::hash::sha256_file_hex(package_file(pkg, name)));
    }
  }
  // Recorded as a counter rather than bytes processed, so this in-process floor reports the
  // package size without a throughput figure.
  state.counters["bytes"] = static_cast<double>(pkg.bytes);
}
BENCHMARK(BM_Sha256_PackageFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgstFloor(benchmark::State& state) {
  const Package& pkg = package();
  const auto args = openssl_args(pkg);
  // Each iteration starts a new openssl process, so its time includes process start and exit.
  for (auto _ : state) benchmark::DoNotOptimize(run_process(args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkg.bytes));
}
BENCHMARK(BM_OpensslDgstFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Peak resident memory of this process image ("VmHWM" in kB), as text.
std::string high_water_mark() {
  auto status = os::read_file("/proc/self/status");
  // A missing file or field gives "0" rather than failing.
  if (!status) return "0";
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return "0";
  // Skips the six characters of "VmHWM:". strtoll skips the padding spaces and stops before " kB",
  // leaving the number of kB.
  return std::to_string(std::strtoll(status->c_str() + at + 6, nullptr, 10));
}

// Runs this program with the given mode and returns the VmHWM it reports, in bytes.
double peak_of(const std::vector<std::string>& args) {
  // The child prints its VmHWM in kB. Multiplying by 1024 turns that into bytes.
  const std::string text = kvr_bench::child_output(args, 2, false);
  return std::strtod(text.c_str(), nullptr) * 1024.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle value. With the 7 samples taken below it is
  // index 3.
  return v[v.size() / 2];
}

void summary(const char* self) {
  const Package& pkg = package();
  std::vector<double> verify_s, floor_s, verify_process_s;
  const auto args = openssl_args(pkg);
  const std::vector<std::string> once = {self, "--verify-once", pkg.store.string(), pkg.soul_id};
  // The three measurements alternate within each of the 7 rounds, so drift in machine load touches
  // all three alike.
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    check_verified(kvr_core::verify::soul_verify(pkg.soul_id, pkg.store));
    verify_s.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    floor_s.push_back(run_process(args));
    verify_process_s.push_back(run_process(once));
  }
  const double peak = peak_of(once);
  // The peak of a process that only starts gives the baseline the verification peak is compared
  // with.
  const double base = peak_of({self, "--start-only"});
  const double mib = 1024.0 * 1024.0;
  std::printf("\npackage: %.1f MiB (%zu ledger events)\n", static_cast<double>(pkg.bytes) / mib,
              pkg.events);
  std::printf("verify (in process)      median %.1f ms\n", median(verify_s) * 1e3);
  std::printf("verify (whole process)   median %.1f ms\n", median(verify_process_s) * 1e3);
  std::printf("openssl dgst -sha256     median %.1f ms\n", median(floor_s) * 1e3);
  std::printf("ratio in process / floor        %.2fx (whole process %.2fx)\n",
              median(verify_s) / median(floor_s), median(verify_process_s) / median(floor_s));
  std::printf(
      "peak RSS of one verification %.1f MiB (a bare start %.1f MiB) = %.2fx package size\n",
      peak / mib, base / mib, peak / static_cast<double>(pkg.bytes));
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode used by summary. It verifies once and prints its peak memory to stderr. Its
  // exit status tells run_process whether verification succeeded.
  if (argc == 4 && std::strcmp(argv[1], "--verify-once") == 0) {
    const auto r = kvr_core::verify::soul_verify(argv[3], path(argv[2]));
    std::fputs(high_water_mark().c_str(), stderr);
    return r.verdict == "VERIFIED" ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--start-only") == 0) {
    std::fputs(high_water_mark().c_str(), stderr);
    return 0;
  }
  // --keep leaves the generated package in place (for profiling --verify-once runs).
  bool keep = false;
  // --keep is taken off the end before benchmark::Initialize sees the arguments.
  if (argc >= 2 && std::strcmp(argv[argc - 1], "--keep") == 0) {
    keep = true;
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // /proc/self/exe names this same binary, so the child runs in the modes handled at the top of
  // main.
  summary("/proc/self/exe");
  if (keep) {
    std::printf("kept: %s %s\n", package().store.c_str(), package().soul_id.c_str());
  } else {
    (void)os::remove_all(package().store.parent_path());
  }
  return 0;
}
