#!/usr/bin/env bash
# scale_out_test.sh VESK EXAMPLES: GNU parallel over frame ranges of one clip, and over a
# folder of PNGs, gives what one vesk command over all of it gives; so do the examples'
# parallel helper and, with the job array's variables set by hand, the Slurm script.
set -euo pipefail
vesk=$1 examples=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
PATH=$(dirname "$vesk"):$PATH
export PATH VESK_HOME=$tmp/home PARALLEL_HOME=$tmp/parallel
fail() { echo "FAIL: $*" >&2; exit 1; }
# expect STATUS OUT COMMAND...: runs COMMAND with its output in OUT; it must exit STATUS.
expect() {
  local expected=$1 out=$2 s=0
  shift 2
  "$@" >"$out" 2>stderr || s=$?
  [ "$s" -eq "$expected" ] || { cat stderr >&2; fail "$* exited $s, not $expected"; }
}
# run_jobs N OUT LOG COMMAND...: runs parallel with COMMAND and a job log in LOG. Its status
# counts the jobs that exited non-zero; each of its N jobs must have exited 0 or 1, a verdict.
run_jobs() {
  local n=$1 out=$2 log=$3 s=0
  shift 3
  parallel --joblog "$log" "$@" >"$out" 2>stderr || s=$?
  [ "$s" -le "$n" ] || { cat stderr >&2; fail "parallel $* exited $s"; }
  [ "$(awk 'NR > 1 && $7 <= 1 && $8 == 0' "$log" | wc -l)" -eq "$n" ] ||
    { cat "$log" >&2; fail "not every job of parallel $* gave a verdict"; }
}
# The frames' lines of some runs in frame order, their summaries dropped.
frame_lines() { jq -sc 'map(select(.type == "result" or .type == "error")) | sort_by(.frame)[]' "$@"; }
same() { cmp -s "$1" "$2" || { diff "$1" "$2" >&2 || true; fail "$3"; }; }

# 28 frames: every fifth is mid grey, which is safe; the others are patterns of their own,
# each with another count of unsafe pixels.
pattern() { echo "if(eq(mod(N,5),0),128,mod(X*$1+Y*$2+N*$3,256))"; }
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "nullsrc=s=24x16:r=25:d=1.12,\
format=gbrp,geq=r='$(pattern 37 91 53)':g='$(pattern 11 7 29)':b='$(pattern 5 67 13)'" \
  -c:v ffv1 -pix_fmt bgr0 clip.mkv
expect 1 whole.jsonl vesk check clip.mkv --json -q
frame_lines whole.jsonl >expected.jsonl
[ "$(wc -l <expected.jsonl)" -eq 28 ] || fail "the clip does not have 28 frames"
[ "$(jq -s 'map(.verdict) | unique' -c expected.jsonl)" = '["fail","pass"]' ] ||
  fail "the clip's frames do not have both verdicts"

# Ranges run by hand, the last one open.
run_jobs 4 ranges.jsonl ranges.log -j4 \
  vesk check clip.mkv --frames {} --json -q ::: 0:7 7:14 14:21 21:
frame_lines ranges.jsonl >merged.jsonl
same merged.jsonl expected.jsonl "the ranges' frames differ from the whole clip's"

# The helper, by chunks that do not divide the clip, here and through an --sshlogin list that
# names this machine.
expect 1 helper.jsonl bash "$examples/parallel-check-clip.sh" clip.mkv 5
same helper.jsonl expected.jsonl "parallel-check-clip.sh differs from the whole clip"
expect 1 helper.jsonl bash "$examples/parallel-check-clip.sh" --sshlogin 2/: clip.mkv 6
same helper.jsonl expected.jsonl "parallel-check-clip.sh --sshlogin differs from the whole clip"

# The Slurm script's three tasks, as an array numbered from 4 would run them.
mkdir parts
for id in 4 5 6; do
  SLURM_ARRAY_TASK_ID=$id SLURM_ARRAY_TASK_MIN=4 SLURM_ARRAY_TASK_COUNT=3 \
    expect 1 /dev/null bash "$examples/slurm-check-clip.sh" clip.mkv parts
done
written=$(ls -A parts | sort | xargs)
[ "$written" = "$(printf '%s\n' frames-{0-9,9-18,18-end}.jsonl | sort | xargs)" ] ||
  fail "the Slurm tasks wrote $written"
frame_lines parts/frames-*.jsonl >merged.jsonl
same merged.jsonl expected.jsonl "the Slurm tasks' frames differ from the whole clip's"

# A folder of PNGs: the clip's first frames, both verdicts among them. A single check's line is
# the line a batch gives its input, key for key.
mkdir pngs
ffmpeg -hide_banner -loglevel error -nostdin -y -i clip.mkv -frames:v 8 -pix_fmt rgb24 \
  pngs/f%d.png
expect 1 batch.jsonl vesk check pngs/*.png --json -q
run_jobs 8 each.jsonl each.log vesk check --json {} ::: pngs/*.png
jq -c 'select(.type != "summary")' batch.jsonl | sort >expected.txt
jq -c . each.jsonl | sort >found.txt
same found.txt expected.txt "parallel over the PNGs gives other lines than one vesk check over them"
# The job log's last field is the file, its seventh the status.
jq -r 'select(.type != "summary") | "\(.file) \(.status)"' batch.jsonl | sort >expected.txt
awk 'NR > 1 { print $NF, $7 }' each.log | sort >found.txt
same found.txt expected.txt "parallel over the PNGs gives other verdicts than one vesk check"
echo "frame ranges, the helper, the Slurm tasks and the PNGs agree with single runs"
