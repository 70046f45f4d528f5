#!/usr/bin/env bash
# Builds the page and runs its suites: Vitest (jsdom) and the browser tests (Debian's
# Chromium driven by playwright-core, against the built page and the native harness).
# Exits non-zero when the build or any suite fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
web=apps/studio/web

# The native harness of the g++ build, unless one is named.
export KVR_HARNESS="${KVR_HARNESS:-$root/build/apps/studio/native/harness/kvr_studio_harness}"

if [ ! -d "$web/node_modules" ]; then
  (cd "$web" && npm ci --no-audit --no-fund) || { echo "web: npm ci failed"; exit 1; }
fi

status=0
echo "==> web: build"
if ! (cd "$web" && npm run --silent build); then
  echo "web: build FAILED"
  exit 1
fi

echo "==> web: vitest"
(cd "$web" && npx vitest run) || status=1

echo "==> web: browser tests"
node --test --test-reporter=spec --test-concurrency=1 tests/e2e/browser/*.test.mjs || status=1

[ "$status" -eq 0 ] && echo "web: all suites passed" || echo "web: FAILED"
exit "$status"
