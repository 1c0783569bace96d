#!/usr/bin/env bash
# vesk beside libvips on PNG files of each kind of content, on 2, 4 and every core: vesk run
# against `vips copy in.png out.png` (decoding, then encoding at its default settings), and vesk
# check against `vips avg in.png` (decoding alone, and a sum over the pixels), each pinned with
# taskset to the last cores this script may run on. The programs take turns, once each per
# repetition, so that a machine whose load drifts slows them alike; each keeps the median of
# its times. Sizes against libvips's file and libpng's default settings on the same pixels.
# Prints one table, with the load average beside each row; asserts nothing ('!' marks a missed
# target).
# Usage: bench/vips.sh BIN_DIR [REPETITIONS]  (BIN_DIR holds vesk, png_baseline, make_content_png)
# VESK_BENCH_KINDS (e.g. "gradient graphics") and VESK_BENCH_SIZE (e.g. "12000 8000") pick the
# inputs; VESK_BENCH_INPUTS=DIR takes KIND.png files (spaces as _) already made there.
set -euo pipefail
bin=$1
reps=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home
if ! command -v vips >/dev/null; then
  echo "vips is not installed (Debian libvips-tools): no table" >&2
  exit 0
fi
read -r -a kinds_list <<<"${VESK_BENCH_KINDS:-photo gradient tiled_noise graphics noise mask}"
read -r -a size <<<"${VESK_BENCH_SIZE:-6000 4000}"

# The cores this script may run on, one a line, and the last n of them as a taskset list.
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
all=$(echo "$cpus" | wc -l)
last() { echo "$cpus" | tail -n "$1" | paste -sd,; }
core_counts=(2 4 "$all")

now() { date +%s.%N; }
# Appends the wall time of the command to file $1 ("-" when it fails).
time_into() {
  local file=$1 t0 t1
  shift
  t0=$(now)
  if "$@" >/dev/null 2>&1; then
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$file"
  else
    echo - >>"$file"
  fi
}
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { if (v[1] == "-" || NR == 0) print "-"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# vesk check and vesk run on cores $1 of file $2; each exits 1 when the picture is (check) or is
# still (run) unsafe: a verdict, not a failure.
check_on() {
  local rc=0
  taskset -c "$1" "$bin/vesk" check "$2" --quiet || rc=$?
  [ "$rc" -le 1 ]
}
run_on() {
  local rc=0
  taskset -c "$1" "$bin/vesk" run "$2" -o "$3" --quiet || rc=$?
  [ "$rc" -le 1 ]
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
mark() { awk -v r="$1" -v l="$2" 'BEGIN { print (r != "-" && r + 0 > l + 0) ? "!" : " " }'; }
sec() { awk -v s="$1" 'BEGIN { if (s == "-") print "-"; else printf "%.2f", s }'; }
mb() { awk -v n="$(stat -c %s "$1")" 'BEGIN { printf "%.2f", n / 1e6 }'; }

echo "vesk beside libvips ($(vips --version)), ${size[0]} x ${size[1]}, median of $reps;" \
  "cores: $all, load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "run: vesk run in.png -o out.png against vips copy in.png out.png (targets 0.8 on two cores,"
echo "0.6 on all); check: vesk check in.png against vips avg in.png (target 0.8 on two cores);"
echo "size: vesk run's output against vips's and libpng's defaults (target 1.1 at most)"
echo
fmt="%-12s %5s %6s %6s %5s%1s %6s %6s %5s%1s %6s %6s %6s %5s %5s%1s %s\n"
printf "$fmt" "" "" "run" "copy" "" "" "check" "avg" "" "" "vesk" "vips" "libpng" "/vips" "/png" "" ""
printf "$fmt" "content" "cores" "s" "s" "ratio" "" "s" "s" "ratio" "" "MB" "MB" "MB" "size" "size" "" "load"
for kind in "${kinds_list[@]}"; do
  in=$work/in.png
  if [ -n "${VESK_BENCH_INPUTS:-}" ]; then
    in=$VESK_BENCH_INPUTS/$kind.png
  else
    "$bin/make_content_png" "${kind//_/ }" "$in" "${size[@]}"
  fi
  run_on "$(last "$all")" "$in" "$work/vesk.png" >/dev/null
  vips copy "$in" "$work/vips.png"
  "$bin/png_baseline" "$in" "$work/libpng.png" >/dev/null
  for n in "${core_counts[@]}"; do
    cores=$(last "$n")
    rm -f "$work"/t.*
    for ((i = 0; i < reps; i++)); do
      time_into "$work/t.run" run_on "$cores" "$in" "$work/vesk.png"
      time_into "$work/t.copy" taskset -c "$cores" vips copy "$in" "$work/vips.png"
      time_into "$work/t.check" check_on "$cores" "$in"
      time_into "$work/t.avg" taskset -c "$cores" vips avg "$in"
    done
    run=$(median "$work/t.run") copy=$(median "$work/t.copy")
    check=$(median "$work/t.check") avg=$(median "$work/t.avg")
    r_run=$(ratio "$run" "$copy") r_check=$(ratio "$check" "$avg")
    limit=0.6
    [ "$n" -eq 2 ] && limit=0.8
    check_mark=" "
    [ "$n" -eq 2 ] && check_mark=$(mark "$r_check" 0.8)
    vesk_b=$(stat -c %s "$work/vesk.png")
    s_vips=$(ratio "$vesk_b" "$(stat -c %s "$work/vips.png")")
    s_png=$(ratio "$vesk_b" "$(stat -c %s "$work/libpng.png")")
    printf "$fmt" "${kind//_/ }" "$n" "$(sec "$run")" "$(sec "$copy")" "$r_run" "$(mark "$r_run" "$limit")" \
      "$(sec "$check")" "$(sec "$avg")" "$r_check" "$check_mark" \
      "$(mb "$work/vesk.png")" "$(mb "$work/vips.png")" "$(mb "$work/libpng.png")" "$s_vips" "$s_png" \
      "$(mark "$s_png" 1.1)" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
