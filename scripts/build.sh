#!/usr/bin/env bash
# Configures and builds into build/ (or $VESK_BUILD_DIR), after installing what is missing, with
# warnings as errors. Arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VESK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=${VESK_BUILD_TYPE:-RelWithDebInfo} -DVESK_WERROR=ON \
  "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
