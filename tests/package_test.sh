#!/usr/bin/env bash
# package_test.sh CMAKE CPACK BUILD SAMPLE: the Debian package that `cpack -G DEB` makes of the
# build holds what `cmake --install` installs, with the libraries it links among its
# dependencies, and works unpacked into a scratch root (dpkg-deb -x) with nothing else of vesk
# around: vesk checks the sample, its video helper (wherever the package holds it) checks bare
# frames, the frei0r effect gives in FFmpeg what vesk run gives, and the man pages and the
# completion answer. Exits 77 (skipped) without dpkg-deb.
set -euo pipefail
cmake=$1 cpack=$2 build=$3 sample=$4
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; [ -s "$tmp/err" ] && cat "$tmp/err"; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/err" 2>&1 || fail "cpack -G DEB"
debs=("$tmp"/pkg/vesk_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no vesk_*.deb: $(ls "$tmp/pkg")"
deb=${debs[0]}

# The package's files are the files that an install under /usr puts there.
DESTDIR=$tmp/stage "$cmake" --install "$build" --prefix /usr >"$tmp/err" 2>&1 || fail "cmake --install"
(cd "$tmp/stage" && find . -type f | sort) >"$tmp/installed"
root=$tmp/root
dpkg-deb -x "$deb" "$root"
(cd "$root" && find . -type f | sort) >"$tmp/packed"
diff "$tmp/installed" "$tmp/packed" >"$tmp/err" || fail "the package does not hold what cmake --install installs (< installed, > packed)"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libpng16-16 libgtk2.0-0 libavformat; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

unset VESK_PLUGIN_PATH
export VESK_HOME=$tmp/home
status=0
"$root/usr/bin/vesk" check "$sample" >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "vesk check exited $status, not 1"
grep -q "144000 of 307200 pixels unsafe for NTSC" "$tmp/out" || fail "vesk check said: $(cat "$tmp/out")"

# Video work runs in the helper; a bare frame goes through it.
helper=$(cd "$root" && find . -name vesk-video -type f)
[ -n "$helper" ] || fail "the package holds no vesk-video"
head -c $((16 * 8 * 3)) /dev/zero >"$tmp/frame.rgb"
"$root/usr/bin/vesk" check "$tmp/frame.rgb" --raw 16x8 -q >"$tmp/out" 2>"$tmp/err" ||
  fail "vesk check of a bare frame (through $helper)"
grep -q "1 frame checked" "$tmp/out" || fail "vesk check of a bare frame said: $(cat "$tmp/out")"

effect=$(cd "$root" && find . -path '*/frei0r-1/vesk.so')
[ -n "$effect" ] || fail "the package holds no frei0r-1/vesk.so"
if command -v ffmpeg >/dev/null; then
  ffmpeg -v error -i "$sample" -f rawvideo -pix_fmt rgba "$tmp/bars.rgba" 2>"$tmp/err" || fail "ffmpeg"
  FREI0R_PATH=$(dirname "$root/$effect") ffmpeg -v error -f rawvideo -pix_fmt rgba -s 640x480 \
    -i "$tmp/bars.rgba" -vf "frei0r=vesk:pal|saturation|y|n" -f rawvideo - >"$tmp/effect.rgba" \
    2>"$tmp/err" || fail "ffmpeg -vf frei0r=vesk with the packaged effect"
  "$root/usr/bin/vesk" run "$tmp/bars.rgba" -o - --raw 640x480 --pix-fmt rgba --in-place -q \
    --standard pal --action saturation --strict >"$tmp/vesk.rgba" 2>"$tmp/err" || fail "vesk run"
  cmp -s "$tmp/effect.rgba" "$tmp/vesk.rgba" || fail "the packaged effect does not give vesk run's bytes"
else
  echo "(no ffmpeg: the packaged effect is not run)"
fi

if command -v man >/dev/null; then
  for page in vesk vesk-run vesk-check vesk-procedures; do
    MANWIDTH=200 man -M "$root/usr/share/man" "$page" >"$tmp/out" 2>"$tmp/err" || fail "man $page"
    grep -q "^NAME" "$tmp/out" || fail "man $page has no NAME"
  done
  MANWIDTH=200 man -M "$root/usr/share/man" vesk-run | grep -q -- "--pix-fmt" ||
    fail "man vesk-run does not name --pix-fmt"
fi

helpers=/usr/share/bash-completion/bash_completion
if [ -r "$helpers" ]; then
  offered=$(bash -c 'source "$1"; source "$2"; COMP_WORDS=(vesk check --standard ""); COMP_CWORD=3
    COMP_LINE="vesk check --standard "; COMP_POINT=${#COMP_LINE}; _vesk; echo "${COMPREPLY[*]}"' \
    - "$helpers" "$root/usr/share/bash-completion/completions/vesk")
  [ "$offered" = "ntsc pal" ] || fail "the packaged completion offers '$offered' for --standard"
fi
echo "$(basename "$deb"): $(wc -l <"$tmp/packed") files; vesk, its helper, the effect, the man pages and the completion work unpacked"
