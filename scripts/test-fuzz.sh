#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan) in build-fuzz/ and runs each for
# a short fixed time from its committed seeds. A crash, leak, sanitizer report, hang or
# broken invariant fails the run; the failing input is kept in build-fuzz/artifacts/.
#   KVR_FUZZ_SECONDS  seconds per target (default 25)
#   KVR_FUZZ_JOBS     targets run at once (default: half the cores, at least 1)
#   KVR_FUZZ_NICE     niceness of the fuzz runs (default 0)
#   KVR_BUILD_JOBS    parallel compile jobs (default: all cores)
#   KVR_FUZZ_TARGETS  blank-separated subset of targets to run (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${KVR_FUZZ_SECONDS:-25}
jobs=${KVR_FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
niceness=${KVR_FUZZ_NICE:-0}
build=build-fuzz

# Debug keeps the Result accessors' assertions; -O1 keeps the fuzzers fast enough.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DKVR_SANITIZE=ON -DKVR_BUILD_FUZZ=ON -DKVR_BUILD_SHELL=OFF -DKVR_BUILD_BENCH=OFF >/dev/null ||
  { echo "fuzz: 0 passed, 1 failed (configure)"; exit 1; }
cmake --build "$build" -j "${KVR_BUILD_JOBS:-$(nproc)}" --target kvr_fuzz ||
  { echo "fuzz: 0 passed, 1 failed (build)"; exit 1; }

mkdir -p "$build/artifacts" "$build/logs"
targets=()
for src in fuzz/*_fuzz.cpp; do
  t=$(basename "$src" .cpp)
  [ -z "${KVR_FUZZ_TARGETS:-}" ] || [[ " $KVR_FUZZ_TARGETS " == *" $t "* ]] && targets+=("$t")
done

run_one() {
  local t=$1 seeds="fuzz/corpus/$1" work="$build/corpus/$1" extra=()
  mkdir -p "$work"
  # Every target has its committed seeds and dictionary; one without them fails.
  if [ ! -d "$seeds" ] || [ ! -f "fuzz/$t.dict" ]; then
    echo "ERROR: no seed corpus $seeds or dictionary fuzz/$t.dict" >"$build/logs/$t.log"
    return 1
  fi
  extra+=("-dict=fuzz/$t.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1 \
    nice -n "$niceness" "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${extra[@]}" \
      "$work" $seeds >"$build/logs/$t.log" 2>&1
}

if ((${#targets[@]} == 0)); then
  echo "fuzz: 0 passed, 1 failed (no target matches KVR_FUZZ_TARGETS=${KVR_FUZZ_TARGETS:-})"
  exit 1
fi

passed=0 failed=0
declare -A pid_of
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$t" &
  pid_of[$t]=$!
done
for t in "${targets[@]}"; do
  if wait "${pid_of[$t]}"; then
    passed=$((passed + 1))
    stats=$(grep -E '^#[0-9]+.*DONE' "$build/logs/$t.log" | tail -1)
    echo "fuzz $t: ok ${stats}"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED (log $build/logs/$t.log)"
    grep -E 'ERROR:|invariant broken|detail:|SUMMARY|Test unit written' "$build/logs/$t.log" | head -20
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
