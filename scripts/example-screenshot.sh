#!/usr/bin/env bash
# Remakes docs/widget-kit-example.png: the widget kit's example dialog, with every widget of
# the kit over the bundled sample image, as it opens under a private Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${VESK_PRIVATE_DISPLAY:-}" ]; then
  bash scripts/build.sh >/dev/null
  bash scripts/setup.sh screenshots
  export VESK_PRIVATE_DISPLAY=1
  exec bash scripts/with-xvfb.sh bash "$0" "$@"
fi

build=${VESK_BUILD_DIR:-build}
[[ $build == /* ]] || build=$PWD/$build
example=$build/bin/kit_example
title='Widget Kit Example'
tmp=$(mktemp -d)
"$example" examples/colour-bars.png >"$tmp/log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

win=$(timeout 20 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) || true
[ -n "$win" ] || { echo "the example's dialog did not open:" >&2; cat "$tmp/log" >&2; exit 1; }
sleep 0.5 # let the preview be drawn
import -window "$win" "$tmp/shot.png"

# Escape cancels the dialog: the example ends without changing anything.
xdotool windowfocus "$win" 2>/dev/null || true
sleep 0.2
xdotool key Escape
timeout 10 tail --pid="$pid" -f /dev/null || { echo "the example did not close" >&2; exit 1; }
wait "$pid"

mkdir -p docs
mv "$tmp/shot.png" docs/widget-kit-example.png
echo "wrote docs/widget-kit-example.png"
