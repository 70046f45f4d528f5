#!/usr/bin/env bash
# Installs what is missing, builds KVR Studio and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x build/apps/studio/native/shell/kvr_studio ]; then
  exec build/apps/studio/native/shell/kvr_studio "$@"
fi
echo "The desktop window is not built yet: the core library and its tests are (run scripts/test.sh)."
