# Sourced by the scripts that run Node.js. The page's tools (Vite 7, Playwright, jsdom)
# need Node.js 20.19 or newer. Where the machine's own is older (Debian 12 ships 18.20)
# or missing, deps.sh brings the Node.js LTS locked in scripts/node/ into .tools/node/,
# and this puts it first on PATH; a machine whose own Node.js is new enough uses that.
kvr_node_min=20.19.0
kvr_node_tools="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node"
kvr_node_bin=$kvr_node_tools/node_modules/.bin

kvr_node_version() {  # kvr_node_version NODE: its version without the "v", or nothing
  if [ -n "$1" ]; then "$1" --version 2>/dev/null | sed -n 's/^v\([0-9][0-9.]*\)$/\1/p'; fi
}
kvr_node_new_enough() {  # kvr_node_new_enough NODE: true when it is kvr_node_min or newer
  local version
  version=$(kvr_node_version "$@")
  [ -n "$version" ] && [ "$(printf '%s\n' "$kvr_node_min" "$version" | sort -V | head -1)" = "$kvr_node_min" ]
}

kvr_own_node() {  # the machine's own Node.js, whether or not PATH already leads to .tools/node
  PATH=${PATH//"$kvr_node_bin:"/} command -v node || true
}

if ! kvr_node_new_enough "$(kvr_own_node)" && [ -x "$kvr_node_bin/node" ]; then
  export PATH="$kvr_node_bin:$PATH"
fi
