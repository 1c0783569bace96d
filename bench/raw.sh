#!/usr/bin/env bash
# Bare 1080p frames piped through vesk, as an ffmpeg pipeline feeds it: `vesk run - -o - --raw
# 1920x1080 --jobs 1` to /dev/null, and `vesk check - --raw`, in frames per second, on
# photo-like content and on the worst case (every pixel unsafe and distinct). The frames are one
# frame of each content, generated once and sent COUNT times. Prints one table; asserts nothing
# ('!' marks a missed target: photo-like runs at 150 frames per second at least).
# Usage: bench/raw.sh BIN_DIR [COUNT] [REPETITIONS]  (BIN_DIR holds vesk and make_content_png)
set -euo pipefail
bin=$1
count=${2:-120}
reps=${3:-3}
width=1920
height=1080
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home

"$bin/make_content_png" photo "$work/photo.rgb" "$width" "$height"
"$bin/make_content_png" "all distinct" "$work/distinct.rgb" "$width" "$height"

frames() {
  for ((i = 0; i < count; i++)); do cat "$1"; done
}

# Best wall time of $reps runs of the pipeline; a check that finds unsafe pixels exits 1.
best() {
  local content=$1
  shift
  local best=
  for ((r = 0; r < reps; r++)); do
    local t0 t1
    t0=$(date +%s.%N)
    frames "$work/$content.rgb" | "$@" >/dev/null 2>&1 || [ $? -le 1 ] || { echo -; return; }
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v m="${best:-1e9}" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  done
  echo "$best"
}
rate() { awk -v n="$count" -v s="$1" 'BEGIN { if (s == "-" || s == 0) print "-"; else printf "%.1f", n / s }'; }

size="${width}x${height}"
"$bin/vesk" check -q - --raw "$size" <"$work/photo.rgb" >/dev/null 2>&1 || true # the registry
echo "bare ${size} rgb24 frames on a pipe, $count a run, best of $reps; cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-52s %12s %12s\n" "" "photo fps" "worst fps"
for command in "run - -o - --raw $size --jobs 1" "check - --raw $size --jobs 1"; do
  # shellcheck disable=SC2086 # the words of the command
  photo=$(rate "$(best photo "$bin/vesk" $command -q)")
  # shellcheck disable=SC2086
  worst=$(rate "$(best distinct "$bin/vesk" $command -q)")
  miss=" "
  [[ $command == run* ]] && miss=$(awk -v r="$photo" 'BEGIN { print (r == "-" || r + 0 < 150) ? "!" : " " }')
  printf "%-52s %12s%s%12s\n" "vesk $command" "$photo" "$miss" "$worst"
done
echo "(target: run, photo-like, one job, 150 frames per second at least)"
