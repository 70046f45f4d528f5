// Universal plugin export, end to end (package verification, staging, hashing, staged
// and published verification, publication), for a sealed soul of everyday size and one
// at the Studio's size limits (soul.md 2 MiB, a ledger of 64 MiB of small events). The
// floor beside each is the same plugin tree written directly with the flushes durable
// publication needs (each bundle file, each folder, the marketplace files); at the
// limits it also holds what the rules require of the bytes: seven SHA-256 passes over
// the package (four verifications and the file hashes) besides the one copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "floor.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"

namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The River sample soul; `filler_bytes` more of section 4.
std::string river_soul(std::size_t filler_bytes) {
  auto sample = kvr_core::os::read_file(KVR_RIVER_SOUL_MD);
  if (!sample) {
    fprintf(stderr, "cannot read %s: %s\n", KVR_RIVER_SOUL_MD, sample.error().text().c_str());
    std::abort();
  }
  std::string soul = std::move(sample).value();
  const std::string disciplines =
      "Read before judging. Prefer one honest block. Refuse when evidence is thin.";
  const std::string line =
      "\nKeep the working notes short, sourced and honest; say what is not known yet.";
  std::string filler;
  while (disciplines.size() + filler.size() < filler_bytes) filler += line;
  soul.insert(soul.find(disciplines) + disciplines.size(), filler);
  return soul;
}

struct SealedSoul {
  fs::path root;
  std::string soul_id;
  std::size_t package_bytes = 0;
  std::uint64_t events = 0;
  std::vector<kvr_bench::FloorFile> tree;  // the exported plugin's files
  int marketplaces = 0;                    // marketplace files written beside it
};

// Seals a River soul of about `soul_bytes` into a fresh folder and grows its ledger to
// about `ledger_bytes` with further small chained events, shaped like a real ledger's
// (kinds that do not move the anchor).
SealedSoul seal(std::size_t soul_bytes, std::size_t ledger_bytes) {
  std::string pattern = (fs::temp_directory_path() / "kvr-plugin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  SealedSoul s;
  s.root = pattern;
  write_bytes(s.root / "draft/soul.md", river_soul(soul_bytes));
  auto outcome = kvr_core::init::seal_soul_create_only(s.root / "draft/soul.md", s.root / "souls");
  if (!outcome.ok) {
    fprintf(stderr, "seal failed: %s\n", outcome.message.c_str());
    std::abort();
  }
  s.soul_id = *outcome.soul_id;
  const fs::path package = s.root / "souls" / s.soul_id;
  const fs::path ledger_path = package / "ledger.jsonl";
  auto events = kvr_core::ledger::load_ledger(ledger_path);
  kvr_core::ledger::LedgerEvent last = events->back();
  std::string appended;
  const std::string chunk =
      "Worked through the archive notes; kept the sources beside each claim. ";
  std::uint64_t count = 0;
  while (fs::file_size(ledger_path) + appended.size() + 2048 < ledger_bytes) {
    kvr_core::json::Value payload = kvr_core::json::Value::object();
    payload["note"] = chunk + chunk + chunk + chunk + chunk;
    payload["count"] = ++count;
    last = kvr_core::ledger::build_event("STUDIO_NOTE", std::move(payload), &last);
    appended += kvr_core::ledger::event_line(last);
  }
  std::ofstream(ledger_path, std::ios::binary | std::ios::app) << appended;
  for (const char* name : {"soul.md", "bedrock.lock.json", "ledger.jsonl", "receipt.json"}) {
    s.package_bytes += fs::file_size(package / name);
  }
  s.events = count + 1;
  // The exported tree, read back from one export, for the floor.
  const fs::path sample = s.root / "sample";
  fs::create_directories(sample);
  auto r = kvr_core::plugin::build_plugin_create_only(s.soul_id, s.root / "souls", sample,
                                                      std::nullopt, std::nullopt, "universal");
  if (!r.ok) {
    fprintf(stderr, "export failed: %s\n", r.message.c_str());
    std::abort();
  }
  for (const auto& entry : fs::recursive_directory_iterator(*r.plugin_dir)) {
    if (!entry.is_regular_file()) continue;
    s.tree.push_back({fs::relative(entry.path(), *r.plugin_dir).string(),
                      *kvr_core::os::read_file(entry.path())});
  }
  std::size_t marketplaces = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sample)) {
    if (entry.is_regular_file() && entry.path().filename() == "marketplace.json") ++marketplaces;
  }
  s.marketplaces = static_cast<int>(marketplaces);
  fs::remove_all(sample);
  return s;
}

// Every soul sealed by this run, removed at the end.
std::vector<const SealedSoul*>& sealed_souls() {
  static std::vector<const SealedSoul*> all;
  return all;
}

const SealedSoul& everyday() {
  static const SealedSoul s = seal(0, 0);
  static const bool registered = (sealed_souls().push_back(&s), true);
  (void)registered;
  return s;
}
const SealedSoul& at_limits() {
  static const SealedSoul s = seal(2 * 1024 * 1024 - 4096, 64 * 1024 * 1024);
  static const bool registered = (sealed_souls().push_back(&s), true);
  (void)registered;
  return s;
}

// Durable form of an export: each bundle file and each folder flushed, the plugin folder
// published into a flushed folder, each marketplace file installed by temp, flush, rename.
kvr_bench::FsyncPlan export_plan(const SealedSoul& soul) {
  return kvr_bench::FsyncPlan{true, true, true, soul.marketplaces};
}

void export_universal(benchmark::State& state, const SealedSoul& soul, const char* floor,
                      const char* goal) {
  state.SetLabel(std::string("floor:") + floor + " goal:" + goal);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = soul.root / ("out-" + std::to_string(round++));
    fs::create_directories(out);
    state.ResumeTiming();
    auto r = kvr_core::plugin::build_plugin_create_only(soul.soul_id, soul.root / "souls", out,
                                                        std::nullopt, std::nullopt, "universal");
    if (!r.ok) state.SkipWithError(r.message.c_str());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(soul.package_bytes);
  state.counters["events"] = static_cast<double>(soul.events);
}

// The plugin tree written directly; `hash_passes` SHA-256 passes over the package bytes
// (read from the sealed package) beside it.
void tree_floor(benchmark::State& state, const SealedSoul& soul, int hash_passes) {
  const fs::path package = soul.root / "souls" / soul.soul_id;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = soul.root / ("floor-" + std::to_string(round++));
    fs::create_directories(out / "plugins");
    state.ResumeTiming();
    for (int pass = 0; pass < hash_passes; ++pass) {
      for (const char* name : {"soul.md", "bedrock.lock.json", "ledger.jsonl", "receipt.json"}) {
        auto bytes = kvr_core::os::read_file(package / name);
        benchmark::DoNotOptimize(kvr_core::hash::sha256_hex(*bytes));
      }
    }
    kvr_bench::write_tree_floor(out / "plugins", "plugin", soul.tree, export_plan(soul));
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(soul.package_bytes);
}

void BM_ExportUniversal_Everyday(benchmark::State& s) {
  export_universal(s, everyday(), "BM_Floor_Everyday", "3");
}
void BM_Floor_Everyday(benchmark::State& s) { tree_floor(s, everyday(), 0); }
void BM_ExportUniversal_AtLimits(benchmark::State& s) {
  export_universal(s, at_limits(), "BM_Floor_AtLimits", "1.5");
}
void BM_Floor_AtLimits(benchmark::State& s) { tree_floor(s, at_limits(), 7); }

BENCHMARK(BM_ExportUniversal_Everyday)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_Everyday)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportUniversal_AtLimits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Floor_AtLimits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Peak resident memory of this process so far ("VmHWM"), in bytes.
double high_water_mark() {
  auto status = kvr_core::os::read_file("/proc/self/status");
  const auto at = status ? status->find("VmHWM:") : std::string::npos;
  return at == std::string::npos ? 0.0 : std::strtod(status->c_str() + at + 6, nullptr) * 1024.0;
}

// One export at the limits in a fresh process (this program again, --export-once): its
// peak memory beside the package size.
void memory_summary() {
  const SealedSoul& soul = at_limits();
  const fs::path out = soul.root / "peak";
  fs::create_directories(out);
  const std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' --export-once '" +
                          (soul.root / "souls").string() + "' '" + out.string() + "' " +
                          soul.soul_id;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  char line[64] = {0};
  if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) std::abort();
  ::pclose(pipe);
  const double peak = std::strtod(line, nullptr);
  std::printf(
      "export at the limits: peak RSS %.1f MiB = %.2fx the package (%.1f MiB, %llu events)\n",
      peak / 1048576.0, peak / static_cast<double>(soul.package_bytes),
      static_cast<double>(soul.package_bytes) / 1048576.0,
      static_cast<unsigned long long>(soul.events));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--export-once") {
    auto r = kvr_core::plugin::build_plugin_create_only(argv[4], argv[2], argv[3], std::nullopt,
                                                        std::nullopt, "universal");
    std::printf("%.0f\n", high_water_mark());
    return r.ok ? 0 : 1;
  }
  const bool memory = argc >= 2 && std::string_view(argv[argc - 1]) == "--memory";
  if (memory) --argc;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (memory) memory_summary();
  for (const SealedSoul* s : sealed_souls()) fs::remove_all(s->root);
  return 0;
}
