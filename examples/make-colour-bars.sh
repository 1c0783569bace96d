#!/usr/bin/env bash
# Regenerates colour-bars.png: full-amplitude colour bars over a row of 75% bars and a grey
# ramp, so that both standards find unsafe pixels (needs ImageMagick).
set -euo pipefail
cd "$(dirname "$0")"
bars=(white yellow cyan lime magenta red blue black)
bars75=("#bfbfbf" "#bfbf00" "#00bfbf" "#00bf00" "#bf00bf" "#bf0000" "#0000bf" "#000000")
args=()
for c in "${bars[@]}"; do args+=(-size 80x300 "xc:$c"); done
convert "${args[@]}" +append /tmp/vesk-top.png
args=()
for c in "${bars75[@]}"; do args+=(-size 80x100 "xc:$c"); done
convert "${args[@]}" +append /tmp/vesk-mid.png
convert -size 80x640 gradient:white-black -rotate 90 /tmp/vesk-ramp.png
convert /tmp/vesk-top.png /tmp/vesk-mid.png /tmp/vesk-ramp.png -append \
  -depth 8 -define png:color-type=2 -strip colour-bars.png
rm -f /tmp/vesk-top.png /tmp/vesk-mid.png /tmp/vesk-ramp.png
