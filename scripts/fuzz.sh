#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (VESK_FUZZ_SECONDS, 10 by
# default) from the seed corpus in tests/fuzz/corpus. Inputs that find a fault are kept in
# build-fuzz/findings/; add them to the corpus as regression cases once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VESK_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DVESK_FUZZ=ON -DVESK_WERROR=ON \
  -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_png fuzz_tiff fuzz_jpeg fuzz_host_frames fuzz_plugin_frames fuzz_video
seconds=${VESK_FUZZ_SECONDS:-10}
mkdir -p "$build/findings"
export ASAN_OPTIONS=detect_leaks=1
status=0
for target in png tiff jpeg host_frames plugin_frames video; do
  work=$build/corpus/$target
  mkdir -p "$work"
  # New inputs go to the work folder; the committed seeds are only read.
  if "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/$target-" "$work" "tests/fuzz/corpus/$target" \
      >"$build/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target: $(grep -E '^Done [0-9]+ runs' "$build/fuzz_$target.log")"
  else
    echo "fuzz_$target: FOUND A FAULT, see $build/fuzz_$target.log" >&2
    tail -n 30 "$build/fuzz_$target.log" >&2
    status=1
  fi
done
exit "$status"
