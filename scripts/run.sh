#!/usr/bin/env bash
# Installs what is missing, builds KVR Studio and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/apps/studio/native/shell/kvr-studio "$@"
