#!/usr/bin/env bash
# vesk run --interactive, answered with real key presses on a private X display:
# first the dialog is changed and closed (nothing written, settings kept), then it is
# confirmed with OK, and a last-values run reuses what was stored.
set -euo pipefail
vesk=$1 sample=$2

if [ -z "${VESK_PRIVATE_DISPLAY:-}" ]; then
  # Other widget tests share the test run's display; keyboard focus must be ours alone.
  export VESK_PRIVATE_DISPLAY=1
  exec bash "$(dirname "$0")/../scripts/with-xvfb.sh" bash "$0" "$@"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export VESK_HOME=$tmp/home

fail() { echo "FAIL: $*" >&2; cat "$tmp/stderr" >&2 || true; exit 1; }

# open_dialog: starts vesk on inputs with run_options, waits for the dialog titled title and
# gives it the keyboard; vesk's process is pid.
run_options=()
inputs=("$sample") target=$tmp/out.png title=Vesk
open_dialog() {
  rm -f "$tmp/out.png"
  "$vesk" run "${inputs[@]}" -o "$target" --interactive "${run_options[@]}" \
    >"$tmp/stdout" 2>"$tmp/stderr" &
  pid=$!
  local win
  win=$(timeout 20 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) ||
    fail "the dialog did not appear"
  # Without a window manager, give the dialog the keyboard ourselves.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    xdotool windowfocus "$win" 2>/dev/null && break
    sleep 0.2
  done
  sleep 0.3
}

# answer EXPECTED_STATUS KEYS...: opens the dialog, types KEYS into it, waits for vesk.
answer() {
  local expected=$1; shift
  open_dialog
  xdotool key --delay 80 "$@"
  finish "$expected" "$*"
}

# finish EXPECTED_STATUS WHAT: waits for vesk, which must end with that status.
finish() {
  local expected=$1
  shift
  local status=0
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && { kill "$pid"; fail "vesk did not finish after: $1"; }
  wait "$pid" || status=$?
  [ "$status" -eq "$expected" ] || fail "exit status $status, expected $expected after: $1"
}

# PAL, Blacken, no new layer; then the window is closed (Escape): a cancelled run, not done.
answer 2 space Tab Down Tab Down Down Escape
[ ! -e "$tmp/out.png" ] || fail "a cancelled dialog wrote an output"
grep -q "returned an execution error" "$tmp/stderr" || fail "no message for the cancelled dialog"
"$vesk" run "$sample" -o "$tmp/last.png" --last-values -q >"$tmp/stdout" 2>"$tmp/stderr" ||
  fail "last-values run after the cancel"
grep -q "(PAL, blacken), in place" "$tmp/stdout" || fail "stored settings: $(cat "$tmp/stdout")"

# The dialog opens on NTSC (always) with the stored action and check box; OK runs the pass.
answer 0 Tab Tab Tab Return
[ -s "$tmp/out.png" ] || fail "OK wrote no output"
grep -q "(NTSC, blacken), in place" "$tmp/stdout" || fail "OK summary: $(cat "$tmp/stdout")"

# Confirmed in place although --mask asks for the new layer: the work is kept, with a warning.
run_options=(--mask "$tmp/mask.png")
answer 0 Tab Tab Tab Return
[ -s "$tmp/out.png" ] || fail "OK with --mask in place wrote no output"
[ ! -e "$tmp/mask.png" ] || fail "a mask was written for a run in place"
grep -q "no mask to write" "$tmp/stderr" || fail "no warning about the mask"

# Many inputs: one dialog, on the first; its settings then go to the rest, with no other dialog.
mkdir "$tmp/folder"
cp "$sample" "$tmp/a.png"
cp "$sample" "$tmp/b.png"
inputs=("$tmp/a.png" "$tmp/b.png") target=$tmp/folder run_options=()
answer 0 Tab Tab Tab Return
[ "$(grep -c "(NTSC, blacken), in place" "$tmp/stdout")" -eq 2 ] ||
  fail "a batch after one dialog: $(cat "$tmp/stdout")"
[ -s "$tmp/folder/a.png" ] && [ -s "$tmp/folder/b.png" ] || fail "the batch wrote no outputs"
# A video: one dialog, on its first frame; the frames after it take its settings on the
# processes of the jobs, and no other dialog opens.
ffmpeg -hide_banner -loglevel error -nostdin -y -loop 1 -i "$sample" -frames:v 4 -r 25 \
  -c:v ffv1 -pix_fmt bgr0 "$tmp/clip.mkv" || fail "ffmpeg made no clip"
"$vesk" check "$tmp/clip.mkv" -q >"$tmp/stdout" 2>"$tmp/stderr" && fail "the clip has no unsafe pixel"
inputs=("$tmp/clip.mkv") target=$tmp/fixed.mkv run_options=(--jobs 2)
answer 0 Tab Tab Tab Return
[ "$(grep -c "clip.mkv frame" "$tmp/stdout")" -eq 4 ] || fail "a clip after one dialog: $(cat "$tmp/stdout")"
"$vesk" check "$tmp/fixed.mkv" -q >"$tmp/stdout" 2>"$tmp/stderr" ||
  fail "frames left unsafe after the dialog's blacken: $(cat "$tmp/stdout")"
# PAL chosen in the dialog, in place: its own frame's unsafe pixels are counted for PAL too, as
# the others' are, so every frame counts as unsafe just what it changed.
answer 0 Tab Down Tab Tab Return
[ "$(grep -c "clip.mkv frame" "$tmp/stdout")" -eq 4 ] || fail "a clip after PAL: $(cat "$tmp/stdout")"
while read -r line; do
  [[ $line =~ ([0-9]+)\ of\ [0-9]+\ pixels\ changed\;\ ([0-9]+)\ were\ unsafe ]] ||
    fail "a frame line: $line"
  [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] || fail "a frame counted for another standard: $line"
done < <(grep "clip.mkv frame" "$tmp/stdout")

# The strict dialog refuses a chroma limit of 500 on OK and stays open; the corrected limit
# then runs. Tab order: check box, Mode, Action, Composite, Chroma, OK.
inputs=("$sample") target=$tmp/out.png run_options=(--strict) title="Vesk Strict"
open_dialog
xdotool key --delay 80 Tab Tab Tab Tab 5 0 0 Tab Return
sleep 1
kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; fail "OK with chroma 500 ended the dialog"; }
xdotool key --delay 80 shift+Tab 6 0 Tab Return
finish 0 "chroma 500, then 60"
[ -s "$tmp/out.png" ] || fail "the corrected strict dialog wrote no output"
grep -q "strict" "$tmp/stdout" && grep -q "110/60 IRE" "$tmp/stdout" ||
  fail "strict summary: $(cat "$tmp/stdout")"
echo "interactive dialog: cancel and OK answered as expected"
