#!/usr/bin/env bash
# Installs every Debian package the project needs, skipping those already present,
# and the page's npm packages from its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain and test runners
  cmake ninja-build g++ clang-14 libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  nlohmann-json3-dev libre2-dev libicu-dev libssl-dev
  # window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  # page build and browser/window tests
  chromium webkit2gtk-driver xvfb xauth
  # faces for user text: colour emoji (the sample's signature) and CJK names
  fonts-noto-color-emoji fonts-noto-cjk
  # picture tools for the page's hero image and the icons
  librsvg2-bin imagemagick
  # used by the benchmarks as the physical floor
  openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node.js may come from another packaging that already bundles npm; only a machine
# without them gets Debian's.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f apps/studio/web/package-lock.json ]; then
  ( cd apps/studio/web && if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi )
fi
