#!/usr/bin/env bash
# vesk check over a folder of small PNGs: one command with its jobs (one per core) beside
# xargs -P <cores> starting one vesk check per file, in images per second. Prints one table;
# asserts nothing ('!' marks a missed target: the batch at least 2 x xargs).
# Usage: bench/batch.sh BIN_DIR [COUNT] [SIZE] [REPETITIONS]  (BIN_DIR holds vesk and
# make_content_png)
set -euo pipefail
bin=$1
count=${2:-1000}
size=${3:-64}
reps=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home
cores=$(nproc)

mkdir "$work/in"
kinds=(photo graphics gradient noise)
for k in "${kinds[@]}"; do
  "$bin/make_content_png" "$k" "$work/$k.png" "$size" "$size"
done
for ((i = 0; i < count; i++)); do
  cp "$work/${kinds[i % ${#kinds[@]}]}.png" "$work/in/$i.png"
done
(cd "$work/in" && ls) | sed "s|^|$work/in/|" >"$work/list"

# Best wall time of $reps runs; a check that finds unsafe pixels exits 1, which is no failure.
best() {
  local best=
  for ((i = 0; i < reps; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || [ $? -le 123 ] || { echo -; return; }
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v m="${best:-1e9}" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  done
  echo "$best"
}
rate() { awk -v n="$count" -v s="$1" 'BEGIN { if (s == "-" || s == 0) print "-"; else printf "%.0f", n / s }'; }

"$bin/vesk" check "$work/in/0.png" -q >/dev/null 2>&1 || true # the plug-in registry, once
batch_s=$(best "$bin/vesk" check --from "$work/list" -q)
xargs_s=$(best xargs -P "$cores" -n 1 -a "$work/list" "$bin/vesk" check -q)
batch=$(rate "$batch_s")
each=$(rate "$xargs_s")
ratio=$(awk -v a="$batch" -v b="$each" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }')
miss=$(awk -v r="$ratio" 'BEGIN { print (r == "-" || r + 0 < 2) ? "!" : " " }')

echo "vesk check of $count PNGs of $size x $size, best of $reps; cores: $cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-44s %10s\n" "" "images/s"
printf "%-44s %10s\n" "vesk check --from LIST (--jobs $cores)" "$batch"
printf "%-44s %10s\n" "xargs -P $cores vesk check FILE" "$each"
printf "%-44s %10s%s (target 2 at least)\n" "ratio" "$ratio" "$miss"
