#!/usr/bin/env bash
# Bare 1080p frames piped through vesk, as an ffmpeg pipeline feeds it: `vesk run - -o - --raw
# 1920x1080 --jobs N` to /dev/null, and `vesk check - --raw`, in frames per second, on
# photo-like content and on the worst case (every pixel unsafe and distinct), with 1, 2, 4 and 8
# jobs; scaling is fps(N) / (N x fps(1)). The frames are one frame of each content, generated
# once and written COUNT times into one stream, which one cat feeds through the pipe (a cat per
# frame would cap the pipe itself near 130 frames per second); the pipe alone, cat into cat, is
# the first row, the most any command at the end of that pipe can take. Prints one table; asserts nothing ('!' marks a missed target: a run
# of photo-like frames at 150 frames per second at least with one job, scaling 0.7 at least up
# to 8 jobs, and worst-case frames at 60 frames per second at least with 4 jobs).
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

# In memory, not on disk: the streams are COUNT frames each.
streams=$(mktemp -d /dev/shm/vesk-raw.XXXXXX)
trap 'rm -rf "$work" "$streams"' EXIT
for content in photo distinct; do
  for ((i = 0; i < count; i++)); do cat "$work/$content.rgb"; done >"$streams/$content"
done
frames() { cat "$streams/$(basename "$1" .rgb)"; }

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
all_jobs=(1 2 4 8)
fmt="%-36s %11s %11s %11s %11s\n"
# shellcheck disable=SC2059 # the format is ours
printf "$fmt" "frames per second" "--jobs 1" "--jobs 2" "--jobs 4" "--jobs 8"
below() { awk -v r="$1" -v t="$2" 'BEGIN { print (r == "-" || r + 0 < t) ? "!" : " " }'; }
# One row: the command's rate with each of the jobs given, "" for the others. Sets rates[].
declare -A rates
row() {
  local label=$1 command=$2 content=$3
  shift 3
  local cells=() jobs
  for jobs in "${all_jobs[@]}"; do
    if [[ " $* " == *" $jobs "* ]]; then
      # shellcheck disable=SC2086 # the words of the command
      rates[$label/$jobs]=$(rate "$(best "$content" "$bin/vesk" $command --jobs "$jobs" -q)")
      cells+=("${rates[$label/$jobs]}")
    else
      cells+=("")
    fi
  done
  local marks=("${cells[@]}")
  if [ "$label" = "run, photo-like" ]; then
    marks[0]="${cells[0]}$(below "${cells[0]}" 150)"
  elif [ "$label" = "run, worst case" ]; then
    marks[2]="${cells[2]}$(below "${cells[2]}" 60)"
  fi
  # shellcheck disable=SC2059
  printf "$fmt" "vesk $label" "${marks[@]}"
}
pipe=$(rate "$(best photo cat)")
# shellcheck disable=SC2059
printf "$fmt" "the pipe alone (cat | cat)" "$pipe" "" "" ""
row "run, photo-like" "run - -o - --raw $size" photo 1 2 4 8
scaling=()
for jobs in "${all_jobs[@]}"; do
  s=$(awk -v a="${rates[run, photo-like/$jobs]}" -v b="${rates[run, photo-like/1]}" -v n="$jobs" \
    'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / (n * b) }')
  scaling+=("$s$(below "$s" 0.7)")
done
# shellcheck disable=SC2059
printf "$fmt" "  scaling, fps(N) / (N x fps(1))" "${scaling[@]}"
row "run, worst case" "run - -o - --raw $size" distinct 1 4
row "check, photo-like" "check - --raw $size" photo 1 4
row "check, worst case" "check - --raw $size" distinct 1 4
echo "(targets: a run of photo-like frames 150 frames per second with one job, scaling 0.7 up to 8 jobs;"
echo " a run of worst-case frames 60 frames per second with 4 jobs)"
