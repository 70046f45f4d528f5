// Universal plugin export, end to end (package verification, staging, hashing, staged
// and published verification, publication), for a sealed soul of everyday size and one
// at the Studio's size limits (soul.md 2 MiB, ledger 64 MiB). The floor beside each is
// reading the three sealed files, writing one copy of each and digesting them once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvr_core/hash.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"

namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The River sample soul; `filler_bytes` more of section 4.
std::string river_soul(std::size_t filler_bytes) {
  auto sample = kvr_core::os::read_file(KVR_RIVER_SOUL_MD);
  if (!sample) {
    fprintf(stderr, "cannot read %s: %s\n", KVR_RIVER_SOUL_MD, sample.error().text().c_str());
    std::abort();
  }
  std::string soul = std::move(sample).value();
  const std::string disciplines = "Read before judging. Prefer one honest block. Refuse when evidence is thin.";
  const std::string line = "\nKeep the working notes short, sourced and honest; say what is not known yet.";
  std::string filler;
  while (disciplines.size() + filler.size() < filler_bytes) filler += line;
  soul.insert(soul.find(disciplines) + disciplines.size(), filler);
  return soul;
}

struct SealedSoul {
  fs::path root;
  std::string soul_id;
  std::size_t package_bytes = 0;
};

// Seals a River soul of about `soul_bytes` into a fresh folder and grows its ledger to
// about `ledger_bytes` with further chained events (kinds that do not move the anchor).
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
  const std::string chunk(1 << 20, 'n');
  while (fs::file_size(ledger_path) + appended.size() + chunk.size() + 1024 < ledger_bytes) {
    kvr_core::json::Value payload = kvr_core::json::Value::object();
    payload["note"] = chunk;
    last = kvr_core::ledger::build_event("STUDIO_NOTE", std::move(payload), &last);
    appended += kvr_core::ledger::event_line(last);
  }
  std::ofstream(ledger_path, std::ios::binary | std::ios::app) << appended;
  for (const char* name : {"soul.md", "bedrock.lock.json", "ledger.jsonl", "receipt.json"}) {
    s.package_bytes += fs::file_size(package / name);
  }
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

void export_universal(benchmark::State& state, const SealedSoul& soul) {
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * soul.package_bytes));
}

// Read the three sealed files, write a copy of each, digest each once.
void copy_and_digest_floor(benchmark::State& state, const SealedSoul& soul) {
  const fs::path package = soul.root / "souls" / soul.soul_id;
  int round = 0;
  for (auto _ : state) {
    const fs::path out = soul.root / ("floor-" + std::to_string(round++));
    for (const char* name : {"soul.md", "bedrock.lock.json", "ledger.jsonl"}) {
      auto bytes = kvr_core::os::read_file(package / name);
      benchmark::DoNotOptimize(kvr_core::hash::sha256_bytes_hex(*bytes));
      (void)kvr_core::os::mkdir_all(out);
      auto file = kvr_core::os::open(out / name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      (void)kvr_core::os::write_all(*file, *bytes);
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * soul.package_bytes));
}

void BM_ExportUniversal_Everyday(benchmark::State& s) { export_universal(s, everyday()); }
void BM_Floor_Everyday(benchmark::State& s) { copy_and_digest_floor(s, everyday()); }
void BM_ExportUniversal_AtLimits(benchmark::State& s) { export_universal(s, at_limits()); }
void BM_Floor_AtLimits(benchmark::State& s) { copy_and_digest_floor(s, at_limits()); }

BENCHMARK(BM_ExportUniversal_Everyday)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Everyday)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportUniversal_AtLimits)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Floor_AtLimits)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const SealedSoul* s : sealed_souls()) fs::remove_all(s->root);
  return 0;
}
