#!/usr/bin/env bash
# The vesk command on PNG files of each kind of content, beside its peers on the same file:
# sizes against libpng's default settings on the same pixels, and times against FFmpeg
# re-encoding the PNG, on every core and pinned to two (taskset -c 0,1), and of vesk check
# against FFmpeg decoding it alone. Prints one table; asserts nothing ('!' marks a missed
# target).
# Usage: bench/files.sh BIN_DIR [REPETITIONS]  (BIN_DIR holds vesk, png_baseline, make_content_png)
set -euo pipefail
bin=$1
reps=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home

# /usr/local/bin may hold a stand-in convert: use ImageMagick's own.
magick=
for c in /usr/bin/convert convert; do
  if "$c" -version 2>/dev/null | grep -q ImageMagick; then magick=$c; break; fi
done
have_ffmpeg=$(command -v ffmpeg >/dev/null && echo 1 || echo 0)

# Best wall time of $reps runs of the command, in seconds ("-" when it fails).
best() {
  local best=
  for ((i = 0; i < reps; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo -; return; }
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v m="${best:-1e9}" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  done
  echo "$best"
}
# vesk check exits 1 when it finds unsafe pixels, and vesk run when its output still holds
# some: a verdict, not a failure.
vesk_check() {
  local rc=0
  "$bin/vesk" check "$1" --quiet || rc=$?
  [ "$rc" -le 1 ]
}
# The command given, judged the same way.
verdict() {
  local rc=0
  "$@" || rc=$?
  [ "$rc" -le 1 ]
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
mark() { awk -v r="$1" -v l="$2" 'BEGIN { print (r != "-" && r + 0 > l + 0) ? "!" : " " }'; }
sec() { awk -v s="$1" 'BEGIN { if (s == "-") print "-"; else printf "%.2f", s }'; }
mb() { awk -v n="$(stat -c %s "$1")" 'BEGIN { printf "%.2f", n / 1e6 }'; }

echo "PNG files, 6000 x 4000, best of $reps; cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "size: vesk run's output against libpng's defaults on its pixels (target 1.1 at most);"
echo "time: vesk run against ffmpeg -i in.png out.png (targets 0.25, and 0.5 on two cores);"
echo "vesk check against ffmpeg -i in.png -f null -, decoding alone (target 0.4)"
echo
fmt="%-12s %7s %7s %5s%1s %6s %6s %5s%1s %6s %6s %5s%1s %6s %6s %5s%1s %6s %7s %6s\n"
printf "$fmt" "" "vesk" "libpng" "size" "" "vesk" "ffmpeg" "" "" "vesk" "ffmpeg" "" "" "check" "ffmpeg" "" "" "magick" "libpng" "ffmpeg"
printf "$fmt" "content" "MB" "MB" "ratio" "" "s" "s" "ratio" "" "2c s" "2c s" "ratio" "" "s" "dec s" "ratio" "" "s" "d+e s" "MB"
for kind in photo gradient "tiled noise" graphics noise mask; do
  in=$work/in.png
  "$bin/make_content_png" "$kind" "$in"
  vesk_s=$(best verdict "$bin/vesk" run "$in" -o "$work/vesk.png" --quiet)
  vesk2_s=$(best verdict taskset -c 0,1 "$bin/vesk" run "$in" -o "$work/vesk2.png" --quiet)
  check_s=$(best vesk_check "$in")
  base_s=$(best "$bin/png_baseline" "$work/vesk.png" "$work/libpng.png")
  ff_s=- ff2_s=- ffdec_s=- ff_mb=- im_s=-
  if [ "$have_ffmpeg" = 1 ]; then
    ff_s=$(best ffmpeg -y -v error -i "$in" "$work/ff.png")
    ff2_s=$(best taskset -c 0,1 ffmpeg -y -v error -i "$in" "$work/ff.png")
    ffdec_s=$(best ffmpeg -v error -i "$in" -f null -)
    ff_mb=$(mb "$work/ff.png")
  fi
  [ -n "$magick" ] && im_s=$(best "$magick" "$in" "$work/im.png")
  size=$(ratio "$(stat -c %s "$work/vesk.png")" "$(stat -c %s "$work/libpng.png")")
  speed=$(ratio "$vesk_s" "$ff_s")
  speed2=$(ratio "$vesk2_s" "$ff2_s")
  check=$(ratio "$check_s" "$ffdec_s")
  printf "$fmt" "$kind" "$(mb "$work/vesk.png")" "$(mb "$work/libpng.png")" "$size" "$(mark "$size" 1.1)" \
    "$(sec "$vesk_s")" "$(sec "$ff_s")" "$speed" "$(mark "$speed" 0.25)" \
    "$(sec "$vesk2_s")" "$(sec "$ff2_s")" "$speed2" "$(mark "$speed2" 0.5)" \
    "$(sec "$check_s")" "$(sec "$ffdec_s")" "$check" "$(mark "$check" 0.4)" \
    "$(sec "$im_s")" "$(sec "$base_s")" "$ff_mb"
done
[ "$have_ffmpeg" = 1 ] || echo "(ffmpeg not installed: its columns are empty)"
[ -n "$magick" ] || echo "(ImageMagick not installed: its column is empty)"
