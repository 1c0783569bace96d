#!/usr/bin/env bash
# closed_pipe_test.sh VESK SAMPLE: a command whose standard output is closed under it (vesk ... |
# head) leaves no temporary file and no partial output behind, for every kind of output: it
# dies of SIGPIPE as of the other signals it cleans up after, or, started with SIGPIPE ignored,
# fails with exit status 2.
set -euo pipefail
vesk=$1 sample=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export VESK_HOME=$tmp/home
fail() { echo "FAIL: $*" >&2; exit 1; }

ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=64x48:r=25 -frames:v 60 \
  -c:v ffv1 clip.mkv
ffmpeg -hide_banner -loglevel error -nostdin -y -i clip.mkv -f rawvideo -pix_fmt rgb24 clip.rgb
mkdir in
for i in $(seq 1 24); do cp "$sample" "in/$i.png"; done

# closed STATUS BYTES COMMAND...: COMMAND's stdout goes to a reader that stops after BYTES.
closed() {
  local want=$1 bytes=$2
  shift 2
  rm -rf out && mkdir out
  local status
  status=$("$@" 2>stderr < "${stdin:-/dev/null}" | { head -c "$bytes" >/dev/null; }; echo "${PIPESTATUS[0]}")
  [ "$status" -eq "$want" ] || { cat stderr >&2; fail "$* exited $status, not $want"; }
  local left
  left=$(find . out -maxdepth 1 -name '.*.tmp' -o -maxdepth 1 -name 'x.*' -o \
           -maxdepth 1 -name 'r.html*')
  [ -z "$left" ] || fail "$* left $left"
}

for ignore in no yes; do
  if [ $ignore = yes ]; then trap '' PIPE; want=2; else want=141; fi
  closed $want 100 "$vesk" run clip.mkv -o x.mkv
  closed $want 100 "$vesk" check clip.mkv --report r.html
  closed $want 10 "$vesk" run in/*.png -o out
  stdin=clip.rgb closed $want 1000 "$vesk" run - -o - --raw 64x48
  trap - PIPE
done
echo "closed pipes: every output kind cleaned up"
