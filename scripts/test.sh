#!/usr/bin/env bash
# Builds everything and runs every test; then (as root in CI) installs and removes the Debian
# package; then the same tests in a Release build, as a packager makes it; then built with
# AddressSanitizer and UndefinedBehaviorSanitizer; then a short run of each fuzz target. Every
# build treats warnings as errors. Widget tests need a display: without one, they run under a
# private Xvfb server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VESK_BUILD_DIR:-build}

run_tests() {
  local dir=$1
  local run=(ctest --test-dir "$dir" --output-on-failure -j"$(nproc)")
  if [ -z "${DISPLAY:-}" ]; then
    bash scripts/with-xvfb.sh "${run[@]}"
  else
    "${run[@]}"
  fi
}

run_tests "$build"

echo "== the Debian package, installed for real and removed again (as root in CI only)"
bash scripts/package-install.sh "$build"

# The Release and sanitizer trees put the plug-ins in other library folders than lib/: Debian's
# and lib64, which the install_layout test then installs into and runs from.
if [ "${VESK_SKIP_RELEASE:-}" != 1 ]; then
  echo "== the tests again, in a Release build"
  VESK_BUILD_DIR=$build-release VESK_BUILD_TYPE=Release bash scripts/build.sh \
    -DCMAKE_INSTALL_LIBDIR="lib/$(gcc -dumpmachine)"
  run_tests "$build-release"
fi

if [ "${VESK_SKIP_SANITIZERS:-}" != 1 ]; then
  echo "== the tests again, under AddressSanitizer and UndefinedBehaviorSanitizer"
  VESK_BUILD_DIR=$build-sanitize bash scripts/build.sh -DVESK_SANITIZE=ON -DVESK_BUILD_BENCH=OFF \
    -DCMAKE_INSTALL_LIBDIR=lib64
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizer.supp:print_suppressions=0
  run_tests "$build-sanitize"
fi

if [ "${VESK_SKIP_FUZZ:-}" != 1 ]; then
  echo "== a short run of every fuzz target"
  bash scripts/fuzz.sh
fi
