#!/usr/bin/env bash
#SBATCH --job-name=vesk-check
#SBATCH --array=0-7
#SBATCH --cpus-per-task=4
#SBATCH --output=vesk-check-%A-%a.log
# slurm-check-clip.sh CLIP OUT [FRAMES]: one task of a Slurm job array; the array's tasks
# share CLIP's frames in equal ranges, and each writes the JSON lines of vesk check --frames
# over its range to OUT/frames-A-B.jsonl. FRAMES, the clip's frame count, is counted with
# ffprobe when not given. The task's status is vesk's: 1 when some frame fails.
#   mkdir -p out && sbatch --array=0-15 slurm-check-clip.sh clip.mov out
# When every task is done, the frames in order, the ranges' events and summaries dropped:
#   jq -sc 'map(select(.type == "result" or .type == "error")) | sort_by(.frame)[]' \
#     out/frames-*.jsonl
set -euo pipefail

usage() { sed -n '6,13s/^# \{0,1\}//p' "$0"; }
case ${1:-} in -h | --help) usage; exit 0 ;; esac
[ $# -ge 2 ] || { usage >&2; exit 2; }
clip=$1 out=$2
frames=${3:-$(ffprobe -v error -select_streams v:0 -count_packets \
  -show_entries stream=nb_read_packets -of csv=p=0 "$clip")}
: "${SLURM_ARRAY_TASK_ID:?not a task of a job array: submit with sbatch --array=0-N}"
task=$((SLURM_ARRAY_TASK_ID - ${SLURM_ARRAY_TASK_MIN:-0})) tasks=$SLURM_ARRAY_TASK_COUNT

a=$((frames * task / tasks)) b=$((frames * (task + 1) / tasks))
range=$a:$b name=frames-$a-$b.jsonl
# The last range is open, so that a miscount loses no frame.
[ $((task + 1)) -lt "$tasks" ] || range=$a: name=frames-$a-end.jsonl
# Written aside and renamed, so that a task stopped midway leaves no file to merge.
status=0
vesk check "$clip" --frames "$range" --json -q >"$out/.$name" || status=$?
mv "$out/.$name" "$out/$name"
exit "$status"
