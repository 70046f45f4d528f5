#!/usr/bin/env bash
# Renders the program icons from kvr-studio.svg (needs rsvg-convert and ImageMagick).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
png() { rsvg-convert -w "$1" -h "$1" kvr-studio.svg -o "$2"; }
png 32 32x32.png
png 128 128x128.png
png 256 128x128@2x.png
for s in 16 24 48 64 256 512; do png "$s" "$tmp/$s.png"; done
convert "$tmp/16.png" "$tmp/24.png" 32x32.png "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" icon.ico

# ICNS: "icns" + total length, then per image a type code + length + PNG bytes.
be32() { printf '%08x' "$1" | sed 's/../\\x&/g' | xargs -0 printf; }
entry() {  # type file
  local n; n=$(stat -c %s "$2")
  printf '%s' "$1"; be32 $((n + 8)); cat "$2"
}
{ entry ic07 128x128.png; entry ic08 128x128@2x.png; entry ic09 "$tmp/512.png"; } > "$tmp/body"
{ printf 'icns'; be32 $(( $(stat -c %s "$tmp/body") + 8 )); cat "$tmp/body"; } > icon.icns
