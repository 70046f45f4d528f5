// Studio operations beside their floors, measured in the same run:
//   * sealing the River sample (steady, and the first seal of a fresh process) and a
//     draft at the size bound, against writing the same package files and folders with
//     the flushes durable publication needs;
//   * writing a verification card, against writing the same card durably;
//   * refusing a draft with a 30 MB field, against one SHA-256 pass over the draft;
//   * one append to a 64 MiB ledger, against the streamed scan and chain check.
// Each benchmark names its floor in its label ("floor:<name>"); bench/compare divides.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "floor.hpp"
#include "kvr_core/allocator.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/warm_up.hpp"
#include "kvr_studio/authoring.hpp"
#include "kvr_studio/cards.hpp"
#include "kvr_studio/records.hpp"
#include "kvr_studio/seal.hpp"
#include "size_bound_draft.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace ledger = kvr_core::ledger;
using kvr_bench::FloorFile;
using kvr_bench::FsyncPlan;

// Durable forms the floors follow: a seal flushes each package file, the staging folder
// and the storage folder, beside the staged draft; a card is one flushed file linked into
// its folder.
FsyncPlan seal_plan() { return FsyncPlan{true, true, true, 1}; }
FsyncPlan card_plan() { return FsyncPlan{true, false, true, 0}; }

fs::path fresh_dir(const char* label) {
  std::string pattern =
      (fs::temp_directory_path() / (std::string("kvr-studio-bench-") + label + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::vector<fs::path>& scratch_dirs() {
  static std::vector<fs::path> all;
  return all;
}
fs::path scratch(const char* label) {
  scratch_dirs().push_back(fresh_dir(label));
  return scratch_dirs().back();
}

// The River draft fixture; `name` varies the soul.
json::Value river_json(const std::string& name) {
  auto text = kvr_core::os::read_file(KVR_RIVER_DRAFT_JSON);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", KVR_RIVER_DRAFT_JSON, text.error().text().c_str());
    std::exit(1);
  }
  json::Value draft = *json::parse(*text);
  draft["identity"]["name"] = name;
  return draft;
}

kvr_studio_lib::AuthorDraft river(const std::string& name = "River") {
  return *kvr_studio_lib::decode_author_draft(river_json(name));
}

using kvr_test::prose;

kvr_studio_lib::AuthorDraft at_size_bound() { return kvr_test::at_size_bound(river("Bound")); }

kvr_studio_lib::AuthorDraft with_huge_field() {
  kvr_studio_lib::AuthorDraft d = river("Huge");
  d.identity.naming_lineage = prose(30u << 20);  // the field the soul.md repeats most
  return d;
}

// The package files of a seal, read back from one sealed package.
std::vector<FloorFile> package_files(const kvr_studio_lib::AuthorDraft& draft) {
  const fs::path dir = scratch("sample");
  const auto sealed = kvr_studio_lib::seal_in(dir, draft);
  if (!sealed.ok) {
    std::fprintf(stderr, "seal failed: %s\n", sealed.message.c_str());
    std::exit(1);
  }
  std::vector<FloorFile> files;
  for (const char* name : {"soul.md", "bedrock.lock.json", "ledger.jsonl", "receipt.json"}) {
    files.push_back({name, *kvr_core::os::read_file(dir / *sealed.soul_id / name)});
  }
  return files;
}

// Times write(storage) in a fresh, empty storage folder each round; making and removing
// the folder is not timed.
template <typename Write>
void in_fresh_storage(benchmark::State& state, const char* label, Write write) {
  const fs::path root = scratch(label);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path storage = root / std::to_string(round++);
    fs::create_directories(storage);
    state.ResumeTiming();
    write(storage);
    state.PauseTiming();
    fs::remove_all(storage);
    state.ResumeTiming();
  }
}

void seal(benchmark::State& state, const kvr_studio_lib::AuthorDraft& draft) {
  in_fresh_storage(state, "seal", [&](const fs::path& storage) {
    auto out = kvr_studio_lib::seal_in(storage, draft);
    if (!out.ok) state.SkipWithError(out.message.c_str());
  });
}

void seal_floor(benchmark::State& state, const std::vector<FloorFile>& files) {
  in_fresh_storage(state, "floor", [&](const fs::path& storage) {
    kvr_bench::write_tree_floor(storage, "soul_000000000000", files, seal_plan());
  });
}

void BM_SealRiver(benchmark::State& state) {
  state.SetLabel("floor:BM_Floor_SealRiver goal:2");
  seal(state, river());
}
void BM_Floor_SealRiver(benchmark::State& state) {
  static const auto files = package_files(river());
  seal_floor(state, files);
}
void BM_SealAtSizeBound(benchmark::State& state) {
  state.SetLabel("floor:BM_Floor_SealAtSizeBound goal:5");
  static const auto draft = at_size_bound();
  seal(state, draft);
}
void BM_Floor_SealAtSizeBound(benchmark::State& state) {
  static const auto files = package_files(at_size_bound());
  seal_floor(state, files);
}
BENCHMARK(BM_SealRiver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_SealRiver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealAtSizeBound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_SealAtSizeBound)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first seal of a fresh process, after the start-up every program runs: this
// program started again with --first-seal reports the seal's own time.
double first_seal_seconds(const fs::path& storage) {
  const std::string text =
      kvr_bench::child_output({"/proc/self/exe", "--first-seal", storage.string()}, 1, true);
  return std::strtod(text.c_str(), nullptr);
}

void BM_SealRiverFirstInProcess(benchmark::State& state) {
  state.SetLabel("floor:BM_Floor_SealRiver goal:3");
  const fs::path root = scratch("first");
  int round = 0;
  for (auto _ : state) {
    const fs::path storage = root / std::to_string(round++);
    fs::create_directories(storage);
    state.SetIterationTime(first_seal_seconds(storage));
    fs::remove_all(storage);
  }
}
BENCHMARK(BM_SealRiverFirstInProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

// ---- Cards ------------------------------------------------------------------------------

struct SealedRiver {
  fs::path storage;
  std::string soul_id;
  std::string card;
};
const SealedRiver& sealed_river() {
  static const SealedRiver s = [] {
    SealedRiver r;
    r.storage = scratch("card");
    r.soul_id = *kvr_studio_lib::seal_in(r.storage, river()).soul_id;
    r.card = *kvr_studio_lib::verification_card_in(r.storage, r.soul_id);
    return r;
  }();
  return s;
}

void BM_CardRiver(benchmark::State& state) {
  state.SetLabel("floor:BM_Floor_CardRiver");
  const SealedRiver& s = sealed_river();
  const fs::path out = scratch("cards");
  int round = 0;
  for (auto _ : state) {
    auto card = kvr_studio_lib::verification_card_in(s.storage, s.soul_id);
    if (!card || !kvr_studio_lib::atomic_create(out / ("card-" + std::to_string(round++) + ".json"),
                                                *card)) {
      state.SkipWithError("card failed");
    }
  }
}
void BM_Floor_CardRiver(benchmark::State& state) {
  const SealedRiver& s = sealed_river();
  const fs::path out = scratch("cardfloor");
  int round = 0;
  for (auto _ : state) {
    const std::string name = "card-" + std::to_string(round++);
    const fs::path temp = out / ("." + name + ".tmp");
    kvr_bench::write_floor_file(temp, s.card, card_plan().each_file);
    kvr_bench::check(::link(temp.c_str(), (out / (name + ".json")).c_str()) == 0, "floor link");
    kvr_bench::check(::unlink(temp.c_str()) == 0, "floor unlink");
    if (card_plan().parent) kvr_bench::fsync_path(out);
  }
}
BENCHMARK(BM_CardRiver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_CardRiver)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Refusing a draft with a 30 MB field ------------------------------------------------

const kvr_studio_lib::AuthorDraft& huge_draft() {
  static const auto d = with_huge_field();
  return d;
}

void BM_RefuseHugeField(benchmark::State& state) {
  state.SetLabel("floor:BM_Floor_RefuseHugeField limit:1000");
  for (auto _ : state) {
    auto out = kvr_studio_lib::author_in(huge_draft());
    if (out.ok) state.SkipWithError("a 30 MB field was accepted");
    benchmark::DoNotOptimize(out);
  }
}
// Linear validation: one SHA-256 pass over the draft's text.
void BM_Floor_RefuseHugeField(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(kvr_core::hash::sha256_hex(huge_draft().identity.naming_lineage));
}
BENCHMARK(BM_RefuseHugeField)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Floor_RefuseHugeField)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- One append to a 64 MiB ledger ------------------------------------------------------

// A ledger of small chained events just under 64 MiB, shaped like a real one.
const fs::path& big_ledger() {
  static const fs::path path = [] {
    const fs::path p = scratch("ledger") / "ledger.jsonl";
    std::string bytes;
    ledger::LedgerEvent last = ledger::build_event("SOUL_INITIALIZED", json::Value::object());
    bytes += ledger::event_line(last);
    std::uint64_t k = 0;
    for (;;) {
      json::Value payload = json::Value::object();
      json::push_entry(payload, "note", "Studio note " + std::to_string(++k) + ": " + prose(700));
      json::push_entry(payload, "count", k);
      last = ledger::build_event("STUDIO_NOTE", std::move(payload), &last);
      std::string line = ledger::event_line(last);
      if (bytes.size() + line.size() > (64u << 20) - 4096) break;
      bytes += line;
    }
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }();
  return path;
}

// The Ledger is opened while its file is missing (cheap); each append then reads the
// 64 MiB file afresh, as every append does, and adds one event to it.
void BM_LedgerAppend64MiB(benchmark::State& state) {
  state.SetLabel("floor:BM_Floor_LedgerScan64MiB goal:2");
  const fs::path work = big_ledger().parent_path() / "work.jsonl";
  fs::copy_file(big_ledger(), work, fs::copy_options::overwrite_existing);
  ::sync();  // the copy's own write-back is not the append's
  // Opened on the whole ledger, as a writer holds it: every append then checks the file
  // as it stands and extends the events it already has.
  auto target = ledger::Ledger::open(work);
  if (!target) std::abort();
  for (auto _ : state) {
    json::Value payload = json::Value::object();
    json::push_entry(payload, "note", "one more");
    auto event = target->append("STUDIO_NOTE", std::move(payload));
    if (!event) state.SkipWithError(event.error().text().c_str());
  }
  fs::remove(work);
}

void BM_Floor_LedgerScan64MiB(benchmark::State& state) {
  for (auto _ : state) {
    ledger::ChainCheck chain;
    auto scanned =
        ledger::scan_ledger(big_ledger(), [&](const ledger::ScannedEvent& e) { chain.add(e); });
    if (!scanned || !chain.result().ok) state.SkipWithError("scan failed");
  }
}

BENCHMARK(BM_LedgerAppend64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Floor_LedgerScan64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The program start every process of the Studio runs.
  kvr_core::keep_request_buffers_in_the_heap();  // as the programs measured set it
  kvr_core::warm_up();
  if (argc == 3 && std::strcmp(argv[1], "--first-seal") == 0) {
    const kvr_studio_lib::AuthorDraft draft = river();
    const auto start = std::chrono::steady_clock::now();
    const auto out = kvr_studio_lib::seal_in(argv[2], draft);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.9f\n", seconds);
    return out.ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const fs::path& dir : scratch_dirs()) fs::remove_all(dir);
  return 0;
}
