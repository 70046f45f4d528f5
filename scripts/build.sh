#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $1); extra arguments go to the
# configure step. The build makes the page too (npm ci when needed, then its bundle).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
