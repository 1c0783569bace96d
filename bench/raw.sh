#!/usr/bin/env bash
# Bare 1080p frames piped through vesk, in frames per second: `vesk run - -o - --raw 1920x1080
# --jobs N`, into a new layer and --in-place, written to /dev/null and in the real pipeline,
# `ffmpeg -f rawvideo - | vesk run ... | ffmpeg -f rawvideo -i - -f null -`, and `vesk check -
# --raw`, on photo-like content and on the worst case (every pixel unsafe and distinct), with 1,
# 2, 4 and 8 jobs; scaling is fps(N) / (N x fps(1)). The frames are one frame of each content,
# generated once and written COUNT times into one stream in memory, which one cat (or, in the
# pipeline, one ffmpeg) feeds through the pipe (a cat per frame would cap the pipe itself near
# 130 frames per second). The pipes alone, cat into cat and ffmpeg into ffmpeg, are the first
# rows: the most any command in the middle of them can take. Each figure is the median of
# REPETITIONS runs, the runs of every row interleaved so that a change in the machine's load
# falls on all of them alike. Prints one table; asserts nothing ('!' marks a missed target: a
# run of photo-like frames at 150 frames per second at least with one job, scaling 0.7 at least
# up to 8 jobs, and worst-case frames at 60 frames per second at least with 4 jobs).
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

size="${width}x${height}"
raw=(-f rawvideo -pix_fmt rgb24 -s "$size")
have_ffmpeg=$(command -v ffmpeg >/dev/null && echo 1 || echo 0)

# One run of a pipeline: how the frames come (cat or ffmpeg) and go (/dev/null or ffmpeg),
# around the command (none: the pipe alone). Its wall time in seconds, "-" when it failed; a
# check that finds unsafe pixels exits 1.
once() {
  local content=$1 ends=$2
  shift 2
  local t0 t1 rc=0
  t0=$(date +%s.%N)
  if [ "$ends" = ffmpeg ]; then
    if [ $# -eq 0 ]; then
      ffmpeg -v error "${raw[@]}" -i "$streams/$content" -f rawvideo - |
        ffmpeg -v error "${raw[@]}" -i - -f null - >/dev/null 2>&1 || rc=$?
    else
      ffmpeg -v error "${raw[@]}" -i "$streams/$content" -f rawvideo - |
        "$@" 2>/dev/null | ffmpeg -v error "${raw[@]}" -i - -f null - >/dev/null 2>&1 || rc=$?
    fi
  elif [ $# -eq 0 ]; then
    # shellcheck disable=SC2002 # a pipe, as a pipeline feeds it
    cat "$streams/$content" | cat >/dev/null || rc=$?
  else
    # shellcheck disable=SC2002
    cat "$streams/$content" | "$@" >/dev/null 2>&1 || rc=$?
  fi
  t1=$(date +%s.%N)
  if [ "$rc" -gt 1 ]; then
    echo -
  else
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
  fi
}

# The rows' cells: a key each, with its pipeline, run REPETITIONS times, interleaved.
declare -A content_of ends_of command_of times
keys=()
cell() {
  local key=$1 content=$2 ends=$3 command=$4
  content_of[$key]=$content
  ends_of[$key]=$ends
  command_of[$key]=$command
  times[$key]=
  keys+=("$key")
}
all_jobs=(1 2 4 8)
cell pipe photo cat ""
[ "$have_ffmpeg" = 1 ] && cell ffpipe photo ffmpeg ""
run="$bin/vesk run - -o - --raw $size -q"
check="$bin/vesk check - --raw $size -q"
for jobs in "${all_jobs[@]}"; do
  cell "run/photo/null/$jobs" photo cat "$run --jobs $jobs"
  cell "place/photo/null/$jobs" photo cat "$run --in-place --jobs $jobs"
  if [ "$have_ffmpeg" = 1 ]; then
    cell "run/photo/ffmpeg/$jobs" photo ffmpeg "$run --jobs $jobs"
    cell "place/photo/ffmpeg/$jobs" photo ffmpeg "$run --in-place --jobs $jobs"
  fi
done
for jobs in 1 4; do
  cell "run/distinct/null/$jobs" distinct cat "$run --jobs $jobs"
  cell "place/distinct/null/$jobs" distinct cat "$run --in-place --jobs $jobs"
  [ "$have_ffmpeg" = 1 ] && cell "run/distinct/ffmpeg/$jobs" distinct ffmpeg "$run --jobs $jobs"
  cell "check/photo/null/$jobs" photo cat "$check --jobs $jobs"
  cell "check/distinct/null/$jobs" distinct cat "$check --jobs $jobs"
done

"$bin/vesk" check -q - --raw "$size" <"$work/photo.rgb" >/dev/null 2>&1 || true # the registry
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < reps; r++)); do
  for key in "${keys[@]}"; do
    # shellcheck disable=SC2086 # the words of the command
    times[$key]+=" $(once "${content_of[$key]}" "${ends_of[$key]}" ${command_of[$key]})"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The median of a cell's times as a rate, "-" when a run failed or it has none.
rate() {
  # shellcheck disable=SC2086 # the times, a word each
  printf "%s\n" ${times[$1]:-} | awk -v n="$count" '
    $1 == "-" { failed = 1 } $1 != "-" { t[++k] = $1 }
    END {
      if (failed || k == 0) { print "-"; exit }
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      m = k % 2 ? t[(k + 1) / 2] : (t[k / 2] + t[k / 2 + 1]) / 2
      printf "%.1f", n / m
    }'
}
below() { awk -v r="$1" -v t="$2" 'BEGIN { print (r == "-" || r + 0 < t) ? "!" : " " }'; }

echo "bare ${size} rgb24 frames on a pipe, $count a run, median of $reps interleaved; cores: $(nproc), load: $load_before before, $load_after after"
fmt="%-44s %11s %11s %11s %11s\n"
# shellcheck disable=SC2059 # the format is ours
printf "$fmt" "frames per second" "--jobs 1" "--jobs 2" "--jobs 4" "--jobs 8"
# One row: the rates of the cells PREFIX/N, for the jobs that it has; the first cell checked
# against target when one is given, or the third (4 jobs) for a worst-case row.
row() {
  local label=$1 prefix=$2 target=${3:-} cells=() jobs
  for jobs in "${all_jobs[@]}"; do
    if [ -n "${content_of[$prefix/$jobs]+x}" ]; then
      cells+=("$(rate "$prefix/$jobs")")
    else
      cells+=("")
    fi
  done
  if [ -n "$target" ]; then
    local at=0
    [[ $prefix == */distinct/* ]] && at=2
    cells[at]="${cells[at]}$(below "${cells[at]}" "$target")"
  fi
  # shellcheck disable=SC2059
  printf "$fmt" "$label" "${cells[@]}"
}
# shellcheck disable=SC2059
printf "$fmt" "the pipe alone (cat | cat)" "$(rate pipe)" "" "" ""
# shellcheck disable=SC2059
[ "$have_ffmpeg" = 1 ] && printf "$fmt" "the pipe alone (ffmpeg | ffmpeg)" "$(rate ffpipe)" "" "" ""
row "run, photo-like, to /dev/null" run/photo/null 150
scaling=()
for jobs in "${all_jobs[@]}"; do
  s=$(awk -v a="$(rate "run/photo/null/$jobs")" -v b="$(rate run/photo/null/1)" -v n="$jobs" \
    'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / (n * b) }')
  scaling+=("$s$(below "$s" 0.7)")
done
# shellcheck disable=SC2059
printf "$fmt" "  scaling, fps(N) / (N x fps(1))" "${scaling[@]}"
if [ "$have_ffmpeg" = 1 ]; then
  row "run, photo-like, ffmpeg | vesk | ffmpeg" run/photo/ffmpeg 150
fi
row "run --in-place, photo-like, to /dev/null" place/photo/null
[ "$have_ffmpeg" = 1 ] && row "run --in-place, photo-like, ffmpeg pipeline" place/photo/ffmpeg
row "run, worst case, to /dev/null" run/distinct/null 60
[ "$have_ffmpeg" = 1 ] && row "run, worst case, ffmpeg pipeline" run/distinct/ffmpeg 60
row "run --in-place, worst case, to /dev/null" place/distinct/null
row "check, photo-like" check/photo/null
row "check, worst case" check/distinct/null
echo "(targets: a run of photo-like frames 150 frames per second with one job, scaling 0.7 up to 8 jobs;"
echo " a run of worst-case frames 60 frames per second with 4 jobs)"
