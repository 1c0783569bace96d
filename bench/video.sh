#!/usr/bin/env bash
# vesk check of a 1080p video file with 1, 2, 4 and 8 jobs and its default (one per core),
# beside ffmpeg -i clip -vf signalstats -f null - (its default threads) on the same clip, in
# frames per second, on two clips made here with FFmpeg from moving test patterns under grain:
# lossless FFV1 in 8-bit 4:2:0, in slices that FFmpeg decodes on several threads (one slice a
# frame would leave decoding on one core, for both), and H.264 (libx264, 4:2:0), what most
# clips that people check are, which FFmpeg decodes on frame threads. Where vesk and
# signalstats run alike, decoding limits both: the row of ffmpeg decoding alone
# (-threads 0 -f null -) is the most that any check reading the clip through one decoder can
# reach. Prints one table; asserts nothing ('!' marks a missed target: vesk check by default
# at least 4 x signalstats).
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
source="testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t+u"
make_clip() {
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "$source" -frames:v "$frames" \
    -pix_fmt yuv420p "$@"
}
make_clip -c:v ffv1 -level 3 -slices 16 "$work/ffv1.mkv"
h264=
if [[ $(ffmpeg -hide_banner -encoders 2>/dev/null) == *libx264* ]]; then
  make_clip -c:v libx264 -preset veryfast -crf 18 "$work/h264.mkv"
  h264=$work/h264.mkv
fi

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

clips=("$work/ffv1.mkv")
[ -n "$h264" ] && clips+=("$h264")
declare -A ff decoded
for clip in "${clips[@]}"; do
  "$bin/vesk" check "$clip" --frames 0:1 -q >/dev/null 2>&1 || true # the plug-in registry, once
  ff[$clip]=$(rate "$(best ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -vf signalstats -f null -)")
  decoded[$clip]=$(rate "$(best ffmpeg -hide_banner -loglevel error -nostdin -threads 0 -i "$clip" -f null -)")
done

echo "vesk check of 1920 x 1080 clips (4:2:0) of $frames frames, best of $reps; cores: $cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
fmt="%-44s %10s %7s %10s %7s\n"
# shellcheck disable=SC2059 # the format is ours
printf "$fmt" "" "FFV1 fps" "ratio" "H.264 fps" "ratio"
cells() { # the rate and ratio of each clip, for $1 (ffmpeg, decode or jobs)
  local clip out=()
  for clip in "$work/ffv1.mkv" "$h264"; do
    if [ -z "$clip" ]; then
      out+=("-" "-")
      continue
    fi
    if [ "$1" = ffmpeg ]; then
      out+=("${ff[$clip]}" "1.00")
      continue
    fi
    if [ "$1" = decode ]; then
      out+=("${decoded[$clip]}" "$(ratio "${decoded[$clip]}" "${ff[$clip]}")")
      continue
    fi
    local opt=(--jobs "$1")
    [ "$1" = default ] && opt=()
    local v r
    v=$(rate "$(best "$bin/vesk" check "$clip" -q "${opt[@]}")")
    r=$(ratio "$v" "${ff[$clip]}")
    [ "$1" = default ] && r="$r$(awk -v r="$r" 'BEGIN { print (r == "-" || r + 0 < 4) ? "!" : " " }')"
    out+=("$v" "$r")
  done
  echo "${out[@]}"
}
# shellcheck disable=SC2046,SC2059 # the cells are words
printf "$fmt" "ffmpeg -vf signalstats -f null -" $(cells ffmpeg)
# shellcheck disable=SC2046,SC2059
printf "$fmt" "ffmpeg decoding alone (-threads 0 -f null -)" $(cells decode)
for jobs in 1 2 4 8 default; do
  label="vesk check --jobs $jobs"
  [ "$jobs" = default ] && label="vesk check (default: --jobs $cores)"
  # shellcheck disable=SC2046,SC2059
  printf "$fmt" "$label" $(cells "$jobs")
done
echo "ratio: frames per second against signalstats' on the same clip (target: 4 at least by default)"
