#!/usr/bin/env bash
# parallel-check-clip.sh [--sshlogin LOGINS] CLIP CHUNK: vesk check over one clip, CHUNK frames
# to a job, the jobs run by GNU parallel on this machine or on those of LOGINS (parallel's
# --sshlogin list, e.g. 8/render1,8/render2,: where ":" is this machine; each needs vesk and
# the clip at the same path). More options for parallel go in $PARALLEL, e.g. --basefile CLIP.
# Prints the frames' JSON lines in frame order without the ranges' events and summaries (an
# event may run over a range's end: the frames' verdicts give them again); exits 0 when
# every frame passes, 1 when some fail, 2 when some range could not be checked.
set -euo pipefail

usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }
logins=()
while [ $# -gt 0 ]; do
  case $1 in
  -h | --help) usage; exit 0 ;;
  -S | --sshlogin) logins=(--sshlogin "$2"); shift 2 ;;
  -*) echo "parallel-check-clip.sh: unknown option $1" >&2; exit 2 ;;
  *) break ;;
  esac
done
[ $# -eq 2 ] && [ "$2" -gt 0 ] 2>/dev/null || { usage >&2; exit 2; }
clip=$1 chunk=$2

frames=$(ffprobe -v error -select_streams v:0 -count_packets \
  -show_entries stream=nb_read_packets -of csv=p=0 "$clip")
# The last range is open, so that a miscount loses no frame.
ranges=()
for ((a = 0; a + chunk < frames; a += chunk)); do ranges+=("$a:$((a + chunk))"); done
ranges+=("$a:")

# parallel's own status counts the jobs that failed; vesk's worst status is in the job log.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
{
  parallel --keep-order --quote "${logins[@]}" --joblog "$log" \
    vesk check "$clip" --frames {} --json -q ::: "${ranges[@]}" || true
} | jq -c 'select(.type == "result" or .type == "error")'
awk 'NR > 1 { s = $8 != 0 || $7 > 2 ? 2 : $7; if (s > w) w = s } END { exit w }' "$log"
