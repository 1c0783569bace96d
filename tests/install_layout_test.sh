#!/usr/bin/env bash
# install_layout_test.sh SOURCE BUILD CMAKE GENERATOR CC CXX SAMPLE: the installed command finds
# its plug-in when the library folder is not lib/, and the frei0r effect goes to that folder's
# frei0r-1/. What the install holds (the man pages and completion too) is built in a
# tree of their own, configured with lib64 (kept in BUILD between runs, so only the first run
# compiles), installed into a temporary prefix and run from there.
set -euo pipefail
source=$1 build=$2 cmake=$3 generator=$4 cc=$5 cxx=$6 sample=$7
libdir=lib64

# Configured every time (quick once cached): a build of a named target does not notice new
# targets on its own.
"$cmake" -S "$source" -B "$build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_LIBDIR="$libdir" -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
"$cmake" --build "$build" --target vesk vesk-plugin vesk-strict-plugin vesk-frei0r vesk-docs \
  -j8 >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/$libdir/vesk/plug-ins/vesk-plugin" ] || {
  echo "FAIL: the plug-in is not installed under $libdir/"
  find "$prefix" -type f
  exit 1
}

# FFmpeg and MLT look in lib64/frei0r-1 too.
[ -f "$prefix/$libdir/frei0r-1/vesk.so" ] || {
  echo "FAIL: the frei0r effect is not installed under $libdir/frei0r-1/"
  find "$prefix" -type f
  exit 1
}

unset VESK_PLUGIN_PATH
export VESK_HOME=$tmp/home
fail() { echo "FAIL: $*"; cat "$tmp/out" "$tmp/err"; exit 1; }
"$prefix/bin/vesk" procedures >"$tmp/out" 2>"$tmp/err" || fail "vesk procedures"
grep -q plug_in_vesk "$tmp/out" || fail "vesk procedures does not list plug_in_vesk"
grep -q plug_in_vesk_strict "$tmp/out" || fail "vesk procedures does not list plug_in_vesk_strict"
status=0
"$prefix/bin/vesk" check "$sample" >"$tmp/out" 2>"$tmp/err" || status=$?
# The colour bars hold unsafe pixels: status 1 is the verdict, 2 would be an error.
[ "$status" -eq 1 ] || fail "vesk check exited $status, not 1"
grep -q unsafe "$tmp/out" || fail "vesk check printed no verdict"
echo "installed with $libdir/: $(cat "$tmp/out")"
