// soul.md parsing on inputs built to make a backtracking engine quadratic, at 0.5, 1 and
// 2 MiB, beside SHA-256 of the same bytes as the linear floor. Time per byte should stay
// flat as the size doubles.
#include <benchmark/benchmark.h>

#include <string>

#include "kvr_core/hash.hpp"
#include "kvr_core/soul.hpp"

namespace {

// One numbered heading whose title is followed by a run of blanks and a final letter:
// "(.+?)\s*$" retried at every blank.
std::string hostile_heading(std::size_t size) {
  std::string s = "## 1 - a";
  s.append(size - s.size() - 1, ' ');
  s += 'x';
  return s;
}

// Fences that open a front-matter block and never close one (no line starts with
// three backticks): a lazy body scan from every opening.
std::string unclosed_fences(std::size_t size) {
  const std::string unit = " ```yml\n";
  std::string s;
  s.reserve(size);
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

// One front-matter value and one title made of a long run of blanks: capture groups
// spanning the whole run.
std::string long_value_and_title(std::size_t size) {
  const std::size_t run = (size - 32) / 2;
  std::string s = "```yaml\nname:";
  s.append(run, ' ');
  s += "x\n```\n#";
  s.append(size - s.size() - 1, ' ');
  s += 'y';
  return s;
}

// Parsing one generated document, and SHA-256 of the same bytes as the linear floor.
void BM_Parse(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string md = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kvr_core::soul::parse_soul_markdown(md, "soul.md"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(md.size()));
}

void BM_Sha256(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string md = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kvr_core::hash::sha256_hex(md));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(md.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(512 << 10)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Parse, HostileHeading, hostile_heading)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Sha256, HostileHeading, hostile_heading)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Parse, UnclosedFences, unclosed_fences)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Sha256, UnclosedFences, unclosed_fences)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Parse, LongValueAndTitle, long_value_and_title)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
