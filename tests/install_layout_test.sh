#!/usr/bin/env bash
# install_layout_test.sh BUILD CMAKE LIBDIR DOCDIR SAMPLE FREI0R_DIR: the build tree, installed
# into a scratch prefix, works from there and from any folder: the command finds both plug-ins below
# the prefix in LIBDIR, the library folder the tree was configured with (scripts/test.sh gives
# its Release and sanitizer trees others than lib/), and hands bare frames to its video helper
# wherever that is installed; the licence and the notices are installed beside it, and the
# frei0r effect in FREI0R_DIR, where FFmpeg, MLT and GStreamer look.
set -euo pipefail
build=$1 cmake=$2 libdir=$3 docdir=$4 sample=$5 frei0r_dir=$6

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; cat "$tmp/out" "$tmp/err" 2>/dev/null; exit 1; }
for f in "$libdir/vesk/plug-ins/vesk-plugin" "$libdir/vesk/plug-ins/vesk-strict-plugin"; do
  [ -x "$prefix/$f" ] || { find "$prefix" -type f; fail "$f is not installed"; }
done
for f in "$docdir/LICENSE" "$docdir/THIRD-PARTY-NOTICES" "$docdir/vesk-output.schema.json" \
  "$frei0r_dir/vesk.so"; do
  [ -s "$prefix/$f" ] || { find "$prefix" -type f; fail "$f is not installed"; }
done

unset VESK_PLUGIN_PATH
export VESK_HOME=$tmp/home
cd "$tmp"
vesk=$prefix/bin/vesk
"$vesk" procedures >"$tmp/out" 2>"$tmp/err" || fail "vesk procedures"
grep -qw plug_in_vesk "$tmp/out" || fail "vesk procedures does not list plug_in_vesk"
grep -qw plug_in_vesk_strict "$tmp/out" || fail "vesk procedures does not list plug_in_vesk_strict"
grep -qF "$prefix/$libdir/vesk/plug-ins/vesk-plugin" "$tmp/out" ||
  fail "vesk procedures names no plug-in below $prefix/$libdir"
status=0
"$vesk" check "$sample" >"$tmp/out" 2>"$tmp/err" || status=$?
# The colour bars hold unsafe pixels: status 1 is the verdict, 2 would be an error.
[ "$status" -eq 1 ] || fail "vesk check exited $status, not 1"
grep -q unsafe "$tmp/out" || fail "vesk check printed no verdict"
verdict=$(head -n 1 "$tmp/out")
# One black frame of 2 x 2 pixels: safe.
head -c 12 /dev/zero | "$vesk" check - --raw 2x2 >"$tmp/out" 2>"$tmp/err" ||
  fail "vesk check of bare frames"
grep -q "1 frame checked, 0 failing" "$tmp/out" || fail "vesk check of bare frames gave no summary"
echo "installed with $libdir/: $verdict"
