#!/usr/bin/env bash
# Builds everything and runs every test. Widget tests need a display: without one, they run
# under a private Xvfb server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VESK_BUILD_DIR:-build}
run=(ctest --test-dir "$build" --output-on-failure -j"$(nproc)")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
else
  "${run[@]}"
fi
