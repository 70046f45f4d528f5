// Reading and canonically hashing large objects must stay O(n log n): ordered_json's own
// insertion searches linearly, which our reader avoids.
#include <benchmark/benchmark.h>

#include <string>

#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"

namespace {

std::string object_text(int keys) {
  std::string s = "{";
  for (int k = 0; k < keys; ++k) {
    if (k) s += ',';
    // Key numbers run through (k * 7919) % keys, so keys arrive out of order: with 1000 keys, k =
    // 1 gives key919 and k = 2 gives key838. For the benchmarked sizes of 1000, 10000 and 100000
    // they are all distinct, since 7919 shares no factor with those sizes.
    s += "\"key" + std::to_string((k * 7919) % keys) + "\":\"" + std::string(4, 'v') + "\"";
  }
  return s + "}";
}

void BM_ParseObject(benchmark::State& state) {
  std::string text = object_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kvr_core::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Key count is the n against which the oNLogN fit is checked.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseObject)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

void BM_HashPayloadObject(benchmark::State& state) {
  // Parsed once outside the loop, so only hashing is timed.
  auto value = *kvr_core::json::parse(object_text(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(kvr_core::hash::hash_payload(value));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HashPayloadObject)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

// SHA-256 over the same text as a linear reference, at 100000 keys only.
void BM_Sha256SameBytes(benchmark::State& state) {
  std::string text = object_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kvr_core::hash::sha256_hex(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sha256SameBytes)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
