#!/usr/bin/env bash
# vesk check of a 1080p video file with 1, 2, 4 and 8 jobs and its default (one per core),
# beside ffmpeg -i clip -vf signalstats -f null - (its default threads) on the same clip, in
# frames per second, on clips made here with FFmpeg from moving test patterns under grain:
# - lossless FFV1 in 8-bit 4:2:0, in slices (which FFmpeg decodes on several threads; one slice
#   a frame would leave its decoding on one core) and FFmpeg's default keyframe every 12 frames;
# - H.264 (libx264, 4:2:0) cut as broadcast masters and mezzanines are, a keyframe every second
#   (-g 25), over enough frames for several keyframe-to-keyframe segments, which vesk decodes
#   on several decoders at once;
# - the same H.264 with x264's long default GOP (a keyframe every 250 frames), here one segment
#   and so one decoder, to keep the table honest about clips cut that way.
# FFmpeg decodes H.264 on frame threads. Where vesk and signalstats run alike, decoding limits
# both: the row of ffmpeg decoding alone (-threads 0 -f null -) is the most that any check
# reading the clip through one decoder can reach. Prints one table; asserts nothing ('!' marks
# a missed target: vesk check by default at least 4 x signalstats).
# Usage: bench/video.sh BIN_DIR [FFV1_FRAMES] [REPETITIONS] [H264_FRAMES]
#   (BIN_DIR holds vesk)
set -euo pipefail
bin=$1
ffv1_frames=${2:-120}
reps=${3:-3}
h264_frames=${4:-250}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home
cores=$(nproc)

if ! command -v ffmpeg >/dev/null; then
  echo "video: ffmpeg is not installed, so there is no clip to check"
  exit 0
fi
source="testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t+u"
make_clip() { # FRAMES OUTPUT ENCODER-OPTIONS...
  local n=$1 out=$2
  shift 2
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "$source" -frames:v "$n" \
    -pix_fmt yuv420p "$@" "$out"
}
clips=(ffv1)
declare -A file count title
file[ffv1]=$work/ffv1.mkv count[ffv1]=$ffv1_frames title[ffv1]="FFV1"
make_clip "$ffv1_frames" "${file[ffv1]}" -c:v ffv1 -level 3 -slices 16
if [[ $(ffmpeg -hide_banner -encoders 2>/dev/null) == *libx264* ]]; then
  clips+=(h264 h264long)
  file[h264]=$work/h264.mkv count[h264]=$h264_frames title[h264]="H.264 -g 25"
  file[h264long]=$work/h264long.mkv count[h264long]=$h264_frames title[h264long]="H.264 -g 250"
  make_clip "$h264_frames" "${file[h264]}" -c:v libx264 -preset veryfast -crf 18 -g 25
  make_clip "$h264_frames" "${file[h264long]}" -c:v libx264 -preset veryfast -crf 18
fi
# For the run rows: 10-bit FFV1 in 4:2:2, ProRes 422 and 2160p H.264 beside the clips above.
run_clips=("${clips[@]}")
file[ffv1_10]=$work/ffv1_10.mkv count[ffv1_10]=$ffv1_frames title[ffv1_10]="FFV1 10-bit"
make_clip "$ffv1_frames" "${file[ffv1_10]}" -pix_fmt yuv422p10le -c:v ffv1 -level 3 -slices 16
run_clips+=(ffv1_10)
if [[ $(ffmpeg -hide_banner -encoders 2>/dev/null) == *prores_ks* ]]; then
  file[prores]=$work/prores.mov count[prores]=$ffv1_frames title[prores]="ProRes 422"
  make_clip "$ffv1_frames" "${file[prores]}" -pix_fmt yuv422p10le -c:v prores_ks -profile:v 2
  run_clips+=(prores)
fi
if [[ " ${clips[*]} " == *" h264 "* ]]; then
  file[h264_2160]=$work/h264_2160.mkv count[h264_2160]=$ffv1_frames title[h264_2160]="H.264 2160p"
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
    -i "testsrc2=size=3840x2160:rate=25,noise=alls=12:allf=t+u" -frames:v "$ffv1_frames" \
    -pix_fmt yuv420p -c:v libx264 -preset veryfast -crf 18 -g 25 "${file[h264_2160]}"
  run_clips+=(h264_2160)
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
rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s == "-" || s == 0) print "-"; else printf "%.1f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

declare -A ff decoded
for c in "${clips[@]}"; do
  clip=${file[$c]}
  "$bin/vesk" check "$clip" --frames 0:1 -q >/dev/null 2>&1 || true # the plug-in registry, once
  ff[$c]=$(rate "${count[$c]}" "$(best ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -vf signalstats -f null -)")
  decoded[$c]=$(rate "${count[$c]}" "$(best ffmpeg -hide_banner -loglevel error -nostdin -threads 0 -i "$clip" -f null -)")
done

heading="vesk check of 1920 x 1080 clips (4:2:0), best of $reps:"
for c in "${clips[@]}"; do heading+=" ${title[$c]} ${count[$c]} frames;"; done
echo "$heading cores: $cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
fmt="%-44s"
header=("")
for c in "${clips[@]}"; do
  fmt+=" %14s %7s"
  header+=("${title[$c]// /_}" "ratio")
done
fmt+="\n"
# shellcheck disable=SC2059 # the format is ours
printf "$fmt" "${header[@]}"
cells() { # the rate and ratio of each clip, for $1 (ffmpeg, decode or jobs)
  local c out=()
  for c in "${clips[@]}"; do
    if [ "$1" = ffmpeg ]; then
      out+=("${ff[$c]}" "1.00")
      continue
    fi
    if [ "$1" = decode ]; then
      out+=("${decoded[$c]}" "$(ratio "${decoded[$c]}" "${ff[$c]}")")
      continue
    fi
    local opt=(--jobs "$1")
    [ "$1" = default ] && opt=()
    local v r
    v=$(rate "${count[$c]}" "$(best "$bin/vesk" check "${file[$c]}" -q "${opt[@]}")")
    r=$(ratio "$v" "${ff[$c]}")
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
echo "fps and ratio: frames per second, and against signalstats' on the same clip (target: 4 at least by default)"

# vesk run CLIP -o fixed.mkv beside ffmpeg -i CLIP -vf limiter,format=bgr0 -c:v ffv1 (the same
# lossless RGB output), each with its defaults: the median wall time of $reps runs taken in
# turn, and the peak of the proportional set size summed over each command's processes
# (sampled every 50 ms). '!' marks a missed target: vesk run at most 0.7 x ffmpeg's time.
# Peak PSS in MB of the tree under $1, sampled until it ends.
tree_pss() {
  local root=$1 peak=0 now pids p
  while kill -0 "$root" 2>/dev/null; do
    pids=$root
    for p in $(pgrep -P "$root" 2>/dev/null); do pids+=" $p $(pgrep -P "$p" 2>/dev/null | tr '\n' ' ')"; done
    now=0
    for p in $pids; do
      now=$((now + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
    done
    ((now > peak)) && peak=$now
    sleep 0.05
  done
  echo $((peak / 1024))
}
# Wall seconds and peak PSS MB of one run of the command; a run that finds unsafe pixels exits
# 1, which is no failure.
timed_run() {
  local t0 t1 pid mem rc=0
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 &
  pid=$!
  mem=$(tree_pss "$pid")
  wait "$pid" || rc=$?
  t1=$(date +%s.%N)
  [ "$rc" -le 1 ] || { echo "- -"; return; }
  awk -v a="$t0" -v b="$t1" -v m="$mem" 'BEGIN { printf "%.2f %d\n", b - a, m }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0 || v[1] == "-") print "-"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo
echo "vesk run CLIP -o fixed.mkv beside ffmpeg -vf limiter,format=bgr0 -c:v ffv1, median of $reps interleaved runs; cores: $cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
rfmt="%-14s %7s %9s %9s %7s %9s %9s\n"
# shellcheck disable=SC2059 # the format is ours
printf "$rfmt" clip frames vesk_s ffmpeg_s ratio vesk_MB ffmpeg_MB
for c in "${run_clips[@]}"; do
  clip=${file[$c]}
  vt=() vm=() ft=() fm=()
  for ((i = 0; i < reps; i++)); do
    read -r t m < <(timed_run "$bin/vesk" run "$clip" -o "$work/fixed.mkv" -q)
    vt+=("$t") vm+=("$m")
    read -r t m < <(timed_run ffmpeg -hide_banner -loglevel error -nostdin -y -i "$clip" \
      -vf limiter,format=bgr0 -c:v ffv1 "$work/ffmpeg.mkv")
    ft+=("$t") fm+=("$m")
  done
  v=$(printf "%s\n" "${vt[@]}" | median)
  f=$(printf "%s\n" "${ft[@]}" | median)
  r=$(ratio "$v" "$f")
  r="$r$(awk -v r="$r" 'BEGIN { print (r == "-" || r + 0 > 0.7) ? "!" : " " }')"
  # shellcheck disable=SC2059
  printf "$rfmt" "${title[$c]// /_}" "${count[$c]}" "$v" "$f" "$r" \
    "$(printf "%s\n" "${vm[@]}" | median)" "$(printf "%s\n" "${fm[@]}" | median)"
done
echo "seconds, their ratio (target: 0.7 at most) and peak PSS in MB summed over each command's processes"
