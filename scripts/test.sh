#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite: the C++ tests
# (g++), the same tests under ASan+UBSan (clang; the shell's tests that need no window
# included), the threaded tests under ThreadSanitizer, the page's suites, the
# real-window suite, the installed program and the fuzzers. Every suite is run; one that is missing counts as failed. Exits non-zero when
# any suite fails.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0 failed=0
suite() {
  local name=$1; shift
  echo "==> $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "==> $name FAILED"; fi
}

bash scripts/deps.sh || { echo "dependency setup failed"; exit 1; }

native() {
  bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    ctest --test-dir build --output-on-failure -j "$jobs"
}
# Without the window (GTK and WebKit are not built for the sanitizers); the shell's
# window-free part and its tests are.
sanitized() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DKVR_SANITIZE=ON -DKVR_BUILD_SHELL=OFF -DKVR_BUILD_BENCH=OFF >/dev/null &&
    cmake --build build-asan &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

# The tests of the work spread over threads (the worker pool, the ledger scan, the
# verifiers), under ThreadSanitizer.
threads_checked() {
  local tests='^(parallel|ledger|verify|plugin_verify)_test$'
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKVR_BUILD_SHELL=OFF -DKVR_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread \
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null &&
    cmake --build build-tsan --parallel "$jobs" --target parallel_test ledger_test verify_test plugin_verify_test &&
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tests"
}

suite "C++ tests (g++)" native
suite "C++ tests under ASan+UBSan (clang)" sanitized
suite "thread tests under ThreadSanitizer (clang)" threads_checked
for extra in scripts/test-web.sh scripts/test-e2e.sh scripts/test-install.sh scripts/test-fuzz.sh; do
  suite "$extra" bash "$extra"
done

echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
