#!/usr/bin/env bash
# Builds vesk and runs it on the bundled colour bars: a PNG with the unsafe pixels fixed, an
# OpenRaster file that keeps the mask layer, a strict fix that leaves nothing unsafe, and a count
# of what was unsafe.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
vesk=${VESK_BUILD_DIR:-build}/bin/vesk
mkdir -p out
export VESK_HOME=${VESK_HOME:-$PWD/out/settings}
show() {
  echo "\$ vesk $*"
  "$vesk" "$@"
}
show check examples/colour-bars.png || true # exit status 1: unsafe pixels were found
# Exit status 1: the plain fix leaves some corrected colours unsafe, and says so.
show run examples/colour-bars.png -o out/colour-bars-fixed.png --in-place || true
show run examples/colour-bars.png -o out/colour-bars-mask.ora --action saturation \
  --mask out/colour-bars-mask.png || true
show run examples/colour-bars.png -o out/colour-bars-strict.png --in-place --strict
echo "results in out/"
