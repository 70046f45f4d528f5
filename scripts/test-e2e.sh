#!/usr/bin/env bash
# Real-window tests: KVR Studio under Xvfb, driven by WebKitWebDriver. Builds the program
# first when it is not built. Prints "window: N passed, N failed"; non-zero on failure.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
if [ ! -x build/apps/studio/native/shell/kvr-studio ]; then
  bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo || {
    echo "window: 0 passed, 1 failed (the program did not build)"
    exit 1
  }
fi
exec timeout --kill-after=30 1200 node tests/e2e/window/run.mjs "$@"
