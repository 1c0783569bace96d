#!/usr/bin/env bash
# with-xvfb.sh COMMAND...: runs COMMAND with DISPLAY set to a private Xvfb server, which the
# server picks itself (-displayfd), so that concurrent runs never share or race for a display.
set -euo pipefail
fifo=$(mktemp -u)
mkfifo "$fifo"
# -noreset: the server would otherwise reset whenever its last client leaves, and refuse a
# test that connects during the reset ("cannot open display").
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r -t 20 number <"$fifo" || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$number
status=0
"$@" || status=$?
exit "$status"
