#!/usr/bin/env bash
# package-install.sh [BUILD]: makes the Debian package of the build (build/, or $VESK_BUILD_DIR),
# installs it for real with apt-get, runs what a user would run from it (vesk check on the
# bundled sample, a bare frame through the video helper, the frei0r effect where FFmpeg and
# GStreamer look by themselves, man vesk, the completion as bash-completion loads it), and
# removes it again. It changes the system's packages, so it runs only as root in CI (CI=true),
# or when VESK_INSTALL_PACKAGE=1 asks for it; elsewhere it says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${VESK_BUILD_DIR:-build}}
if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${VESK_INSTALL_PACKAGE:-}" != 1 ]; }; then
  echo "package-install.sh: not installing the package (only as root with CI=true or VESK_INSTALL_PACKAGE=1)"
  exit 0
fi
if dpkg-query -W -f='${Status}' vesk 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-install.sh: a vesk package is installed already; not replacing it" >&2
  exit 1
fi

tmp=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge vesk >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package-install.sh: FAIL: $*"; [ -s "$tmp/err" ] && cat "$tmp/err"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/err" 2>&1 || fail "cpack -G DEB"
deb=$(ls "$tmp"/vesk_*.deb)
# ./ makes apt-get take the file rather than a package name; the dependencies are Debian's.
(cd "$tmp" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$(basename "$deb")") \
  >"$tmp/err" 2>&1 || fail "apt-get install ./$(basename "$deb")"
installed=1
hash -r

[ "$(command -v vesk)" = /usr/bin/vesk ] || fail "vesk is not /usr/bin/vesk: $(command -v vesk)"
export VESK_HOME=$tmp/home
status=0
vesk check examples/colour-bars.png >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "vesk check exited $status, not 1"
grep -q "144000 of 307200 pixels unsafe for NTSC" "$tmp/out" || fail "vesk check said: $(cat "$tmp/out")"
head -c $((16 * 8 * 3)) /dev/zero >"$tmp/frame.rgb"
vesk check "$tmp/frame.rgb" --raw 16x8 -q >"$tmp/out" 2>"$tmp/err" || fail "a bare frame through vesk-video"

# The effect where its hosts look without being told (no FREI0R_PATH).
unset FREI0R_PATH
ffmpeg -v error -i examples/colour-bars.png -vf "format=rgba,frei0r=vesk:ntsc|luminance|n|n" \
  -f rawvideo -pix_fmt rgba - >"$tmp/effect.rgba" 2>"$tmp/err" || fail "ffmpeg -vf frei0r=vesk"
ffmpeg -v error -i examples/colour-bars.png -f rawvideo -pix_fmt rgba "$tmp/bars.rgba" 2>"$tmp/err"
# Status 1: the plain fix leaves some of the bars unsafe.
rc=0
vesk run "$tmp/bars.rgba" -o - --raw 640x480 --pix-fmt rgba --in-place -q >"$tmp/vesk.rgba" \
  2>"$tmp/err" || rc=$?
[ "$rc" -le 1 ] || fail "vesk run of the bare sample"
cmp -s "$tmp/effect.rgba" "$tmp/vesk.rgba" || fail "the installed effect does not give vesk run's bytes"
if command -v gst-inspect-1.0 >/dev/null; then
  GST_REGISTRY=$tmp/gst-registry.bin gst-inspect-1.0 frei0r-filter-vesk >/dev/null 2>"$tmp/err" ||
    fail "GStreamer does not find frei0r-filter-vesk"
fi
if command -v melt >/dev/null; then
  melt -query filter=frei0r.vesk 2>/dev/null | grep -q "identifier: frei0r.vesk" ||
    fail "MLT does not find frei0r.vesk"
fi

MANWIDTH=200 man vesk >"$tmp/out" 2>"$tmp/err" || fail "man vesk"
grep -q "vesk-run(1)" "$tmp/out" || fail "man vesk names no vesk-run(1)"
MANWIDTH=200 man vesk-check | grep -q -- "--tolerance" || fail "man vesk-check names no --tolerance"
offered=$(bash -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader vesk; COMP_WORDS=(vesk run --action ""); COMP_CWORD=3
  COMP_LINE="vesk run --action "; COMP_POINT=${#COMP_LINE}; _vesk; echo "${COMPREPLY[*]}"')
[ "$offered" = "luminance saturation blacken" ] || fail "the installed completion offers '$offered'"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge vesk >"$tmp/err" 2>&1 || fail "apt-get remove vesk"
installed=0
hash -r
left=$(ls /usr/bin/vesk /usr/lib/frei0r-1/vesk.so /usr/share/man/man1/vesk.1 \
  /usr/share/bash-completion/completions/vesk 2>/dev/null || true)
[ -z "$left" ] || fail "apt-get remove left: $left"
echo "package-install.sh: $(basename "$deb") installed, ran and removed cleanly"
