#!/usr/bin/env bash
# vesk check of a 1080p video file with 1, 2, 4 and 8 jobs and its default (one per core),
# beside ffmpeg -i clip -vf signalstats -f null - (its default threads) on the same clip, in
# frames per second. The clip is made here with FFmpeg: moving test patterns under grain,
# lossless FFV1 in 8-bit 4:2:0, in slices that FFmpeg decodes on several threads (one slice a
# frame would leave decoding on one core, for both). Prints one table; asserts nothing
# ('!' marks a missed target: vesk check by default at least 4 x signalstats).
# Usage: bench/video.sh BIN_DIR [FRAMES] [REPETITIONS]  (BIN_DIR holds vesk and vesk-video)
set -euo pipefail
bin=$1
frames=${2:-120}
reps=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home
cores=$(nproc)

if ! command -v ffmpeg >/dev/null; then
  echo "video: ffmpeg is not installed, so there is no clip to check"
  exit 0
fi
clip=$work/clip.mkv
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
  -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t+u" -frames:v "$frames" \
  -c:v ffv1 -level 3 -slices 16 -pix_fmt yuv420p "$clip"

# Best wall time of $reps runs; a check that finds unsafe pixels exits 1, which is no failure.
best() {
  local best=
  for ((i = 0; i < reps; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || [ $? -le 1 ] || { echo -; return; }
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v m="${best:-1e9}" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  done
  echo "$best"
}
rate() { awk -v n="$frames" -v s="$1" 'BEGIN { if (s == "-" || s == 0) print "-"; else printf "%.1f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

"$bin/vesk" check "$clip" --frames 0:1 -q >/dev/null 2>&1 || true # the plug-in registry, once
ff=$(rate "$(best ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -vf signalstats -f null -)")

echo "vesk check of a 1920 x 1080 FFV1 clip (4:2:0) of $frames frames, best of $reps; cores: $cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
fmt="%-44s %9s %9s\n"
printf "$fmt" "" "frames/s" "ratio"
printf "$fmt" "ffmpeg -vf signalstats -f null -" "$ff" "1.00"
for jobs in 1 2 4 8 default; do
  opt=(--jobs "$jobs")
  [ "$jobs" = default ] && opt=()
  v=$(rate "$(best "$bin/vesk" check "$clip" -q "${opt[@]}")")
  r=$(ratio "$v" "$ff")
  miss=" "
  [ "$jobs" = default ] && miss=$(awk -v r="$r" 'BEGIN { print (r == "-" || r + 0 < 4) ? "!" : " " }')
  label="vesk check --jobs $jobs"
  [ "$jobs" = default ] && label="vesk check (default: --jobs $cores)"
  printf "%-44s %9s %9s%s\n" "$label" "$v" "$r" "$miss"
done
echo "ratio: frames per second against signalstats' (target: 4 at least by default)"
