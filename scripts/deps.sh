#!/usr/bin/env bash
# Installs every Debian package the project needs, skipping those already present, a
# Node.js for the page's tools when the machine's own is too old (scripts/node.sh), and
# the page's npm packages from its lock file. Installing Debian packages needs root or
# sudo; that is checked, and said, before anything is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
# The machine's own node and npm until the Node.js is chosen below (npm ci must not run
# on the npm it replaces).
PATH=${PATH//"$kvr_node_bin:"/}

packages=(
  # toolchain and test runners
  cmake ninja-build g++ clang-14 libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  nlohmann-json3-dev libre2-dev libicu-dev libssl-dev
  # window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  # page build and browser/window tests
  chromium webkit2gtk-driver xvfb xauth x11-utils
  # the window tests' X input helper (XTest), and a real FUSE mount for the crash sweep
  libx11-dev libxtst-dev bindfs
  # faces for user text: colour emoji (the sample's signature) and CJK names
  fonts-noto-color-emoji fonts-noto-cjk
  # install tests and the .deb: validators, dpkg-shlibdeps (CPack), file and lintian
  desktop-file-utils appstream dpkg-dev file lintian
  # picture tools for the page's hero image and the icons
  librsvg2-bin imagemagick
  # used by the benchmarks as the physical floor
  openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node.js and npm may come from another packaging; only what is absent comes from Debian
# (its npm also fetches the newer Node.js when the machine's is too old).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    echo "deps: installing the missing Debian packages needs root: using sudo (it may ask for a password)"
    as_root=(sudo)
  else
    echo "deps: these Debian packages are missing: ${missing[*]}" >&2
    echo "deps: installing them needs root, and this machine has no sudo: run this as root," >&2
    echo "deps: or have root run: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "deps: installing ${missing[*]}"
  # sudo resets the environment; env carries the frontend into apt and debconf.
  as_root+=(env DEBIAN_FRONTEND=noninteractive)
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

own_node=$(command -v node)
own_version=$(kvr_node_version "$own_node")
if kvr_node_new_enough "$own_node"; then
  echo "deps: Node.js $own_version at $own_node (the page's tools need $kvr_node_min or newer)"
else
  # The locked LTS, fetched again only when its lock changes; the copy of the lock is
  # written last, so an interrupted fetch is redone.
  lock=scripts/node/package-lock.json
  echo "deps: Node.js ${own_version:-of unknown version} at $own_node is older than the $kvr_node_min" \
       "the page's tools need: using the Node.js locked in $lock, in .tools/node"
  if ! cmp -s "$lock" "$kvr_node_tools/installed-lock.json" || ! [ -x "$kvr_node_bin/node" ]; then
    rm -f "$kvr_node_tools/installed-lock.json"
    mkdir -p "$kvr_node_tools"
    cp scripts/node/package.json "$lock" "$kvr_node_tools/"
    (cd "$kvr_node_tools" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$lock" "$kvr_node_tools/installed-lock.json"
  fi
  if ! kvr_node_new_enough "$kvr_node_bin/node"; then
    echo "deps: the Node.js in .tools/node does not run on this machine ($(uname -m)):" \
         "install Node.js $kvr_node_min or newer" >&2
    exit 1
  fi
  export PATH="$kvr_node_bin:$PATH"
  echo "deps: Node.js $(kvr_node_version "$kvr_node_bin/node") from .tools/node for the page's build and tests"
fi

if [ -f apps/studio/web/package-lock.json ]; then
  ( cd apps/studio/web && if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi )
fi
