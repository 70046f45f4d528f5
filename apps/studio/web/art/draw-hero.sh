#!/usr/bin/env bash
# Draws the hero picture: hero.mjs writes the SVG, rsvg-convert rasterises it and
# ImageMagick writes the JPEG (1800 by 1004) that the page ships. The JPEG is committed,
# so builds do not need these tools; run this only after changing the drawing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
target="$here/../src/assets/kvr-studio-hero.jpg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
node "$here/hero.mjs" >"$work/hero.svg"
rsvg-convert --width 1800 --height 1004 "$work/hero.svg" -o "$work/hero.png"
/usr/bin/convert "$work/hero.png" -background '#f6efe3' -flatten -strip \
  -sampling-factor 4:2:0 -interlace JPEG -quality 84 "$target"
identify -format '%wx%h %b\n' "$target" 2>/dev/null || true
