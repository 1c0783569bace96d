#!/usr/bin/env bash
# memory_sweep_test.sh VESK: vesk check and vesk run on a batch of PNGs, on bare frames and on a
# small video, each under a range of address-space limits (ulimit -v). Whatever the limit, a
# command gives its verdict with the counts it gives unlimited (0 or 1), or fails with status 2
# and one line that says why (lack of memory, or a reason it names); it never aborts or crashes,
# a plug-in never adds lines of its own, and no temporary file or part of an output stays.
# Prints a table of the outcomes: limit, then one column per command.
set -euo pipefail
vesk=$1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export VESK_HOME=$tmp/home
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v ffmpeg >/dev/null || fail "ffmpeg, which makes the clip, is not installed"
# 10 frames of patterns that have unsafe pixels, and every fourth mid grey, which is safe.
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "nullsrc=s=48x32:r=25:d=0.4,\
format=gbrp,geq=r='if(eq(mod(N,4),0),128,mod(X*37+Y*91+N*53,256))':\
g='if(eq(mod(N,4),0),128,mod(X*11+Y*7,256))':b='if(eq(mod(N,4),0),128,mod(X*5+N*13,256))'" \
  -c:v ffv1 -pix_fmt bgr0 clip.mkv
ffmpeg -hide_banner -loglevel error -nostdin -y -i clip.mkv -f rawvideo -pix_fmt rgb24 clip.rgb
mkdir in
ffmpeg -hide_banner -loglevel error -nostdin -y -i clip.mkv -frames:v 6 -pix_fmt rgb24 in/f%d.png

# The commands, by name; each writes its JSON lines to stdout. Outputs go to out/.
declare -A commands=(
  [batch-check]="check in/f1.png in/f2.png in/f3.png in/f4.png in/f5.png in/f6.png --jobs 4"
  [batch-run]="run in/f1.png in/f2.png in/f3.png in/f4.png in/f5.png in/f6.png -o out --jobs 4"
  [bare-check]="check - --raw 48x32 --jobs 4"
  [bare-run]="run - --raw 48x32 -o out/bare.mkv --jobs 4"
  [video-check]="check clip.mkv --jobs 4"
  [video-check-1]="check clip.mkv --jobs 1"
  [video-run]="run clip.mkv -o out/clip.mkv --jobs 4"
)
names=(batch-check batch-run bare-check bare-run video-check video-check-1 video-run)

# attempt NAME [LIMIT_KB]: runs the command under the limit; its status in $status, its lines
# in NAME.out and NAME.err, the outputs it wrote in NAME.files.
attempt() {
  local name=$1 limit=${2:-unlimited}
  rm -rf out && mkdir out
  status=0
  # shellcheck disable=SC2086 # the command's words
  (ulimit -v "$limit" && exec "$vesk" ${commands[$name]} --json -q) \
    <clip.rgb >"$name.out" 2>"$name.err" || status=$?
  (cd out && find . -type f | sort) >"$name.files"
}

# What the lines say, less what varies from run to run.
counts() {
  jq -cS 'if .type == "summary" then del(.seconds, .inputs_per_second) else . end' "$1"
}

for name in "${names[@]}"; do
  attempt "$name"
  [ "$status" -le 1 ] && [ ! -s "$name.err" ] ||
    { cat "$name.err" >&2; fail "$name exited $status unlimited"; }
  { echo "$status"; counts "$name.out"; } >"$name.expected"
  mv "$name.files" "$name.expected-files"
done

# Below some 22 MB the system's loader cannot map vesk's own libraries, before any of its code
# runs: such a limit is shown as "no load", and allowed only there.
limits_mb=(20 24 30 50 75 100 150 200 250 300 400 500 600 800 1000)
bad=0
printf '%-6s' MB
printf ' %-14s' "${names[@]}"
echo
for mb in "${limits_mb[@]}"; do
  printf '%-6s' "$mb"
  if ! (ulimit -v $((mb * 1024)) && exec "$vesk" --version) >/dev/null 2>&1; then
    [ "$mb" -lt 30 ] || fail "vesk itself cannot be loaded under $mb MB"
    echo " no load"
    continue
  fi
  for name in "${names[@]}"; do
    attempt "$name" $((mb * 1024))
    why=""
    lines=$(wc -l <"$name.err")
    left=$(find . -name '.*.tmp')
    if [ -n "$left" ]; then
      why="left $left"
    elif grep -q 'terminate called\|Resource temporarily' "$name.err"; then
      why="aborted"
    elif [ "$status" -le 1 ]; then
      if [ "$lines" -ne 0 ]; then
        why="said more than its lines"
      elif ! { echo "$status"; counts "$name.out"; } | cmp -s - "$name.expected"; then
        why="other counts than unlimited"
      elif ! cmp -s "$name.files" "$name.expected-files"; then
        why="other outputs than unlimited"
      fi
    elif [ "$status" -eq 2 ] && [[ $name == batch-* ]] && [ "$lines" -eq 0 ]; then
      # Inputs that could not be done even alone: each a line of lack of memory, and the
      # others' lines as unlimited.
      if jq -e 'select(.type == "error") | .error | test("not enough memory") | not' "$name.out" \
        >/dev/null; then
        why="an input failed for another reason than memory"
      elif ! jq -cS 'select(.type == "result")' "$name.out" |
        grep -vxFf <(tail -n +2 "$name.expected") >/dev/null; then
        :
      else
        why="other counts than unlimited"
      fi
    elif [ "$status" -eq 2 ]; then
      if [ "$lines" -ne 1 ]; then
        why="$lines lines on stderr"
      elif [ -s "$name.files" ] && [[ $name != batch-* ]]; then
        why="left part of its output"
      fi
    else
      why="exit $status"
    fi
    if [ -z "$why" ]; then
      outcome=$status
      if [ "$status" -eq 2 ]; then
        outcome="2 other"
        ! grep -q 'not enough memory' "$name.err" "$name.out" || outcome="2 memory"
      fi
    else
      outcome="BAD $status"
      bad=$((bad + 1))
      {
        echo
        echo "== $name under $mb MB: $why"
        head -c 2000 "$name.err"
      } >>failures.txt
    fi
    printf ' %-14s' "$outcome"
  done
  echo
done
if [ "$bad" -gt 0 ]; then
  cat failures.txt >&2
  fail "$bad outcomes under memory limits are not a verdict or one line of why"
fi
echo "memory sweep: every limit gives a verdict or one line of why"
