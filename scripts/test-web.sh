#!/usr/bin/env bash
# Builds the page (tsc, then Vite), lints it (ESLint) and runs its suites: Vitest (jsdom)
# and the browser tests (Debian's Chromium driven by playwright-core, against the built
# page and the native harness).
# Prints "web: N passed, N failed"; exits non-zero when the build or any suite fails.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
root=$PWD
web=apps/studio/web

# The native harness of the g++ build, unless one is named.
export KVR_HARNESS="${KVR_HARNESS:-$root/build/apps/studio/native/harness/kvr_studio_harness}"

if [ ! -d "$web/node_modules" ]; then
  (cd "$web" && npm ci --no-audit --no-fund) || { echo "web: 0 passed, 1 failed (npm ci)"; exit 1; }
fi

echo "==> web: build"
if ! (cd "$web" && npm run --silent build); then
  echo "web: 0 passed, 1 failed (the page did not build)"
  exit 1
fi

echo "==> web: lint"
if ! (cd "$web" && npm run --silent lint); then
  echo "web: 0 passed, 1 failed (the page's lint failed)"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

echo "==> web: vitest"
(cd "$web" && npx vitest run --reporter=default --reporter=json --outputFile="$work/vitest.json") || status=1

echo "==> web: browser tests"
node --test --test-reporter=spec --test-concurrency=1 tests/e2e/browser/*.test.mjs 2>&1 | tee "$work/browser.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

count() {  # count KEY: sums what both runners report for passed or failed tests
  local from_vitest from_node
  from_vitest=$(node -e '
    try { const r = require(process.argv[1]); console.log(process.argv[2] === "pass" ? r.numPassedTests : r.numFailedTests); }
    catch { console.log(process.argv[2] === "pass" ? 0 : 1); }' "$work/vitest.json" "$1")
  from_node=$(sed -n "s/^ℹ $1 \([0-9]*\)$/\1/p" "$work/browser.txt" | tail -1)
  echo $((from_vitest + ${from_node:-0}))
}
passed=$(count pass)
failed=$(count fail)
[ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
echo "web: $passed passed, $failed failed"
exit "$status"
