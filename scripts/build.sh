#!/usr/bin/env bash
# Builds the page (when present) and the native tree into build/ (or $1).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
if [ -f apps/studio/web/package.json ]; then
  ( cd apps/studio/web && npm run --silent build )
fi
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
