#!/usr/bin/env bash
# The plug-in under valgrind, run by the real command on a small image, in place and into a
# new layer: the pass must release its buffers (no memory definitely or indirectly lost) and
# make no invalid access.
set -euo pipefail
vesk=$1 plugin=$2 sample=$3
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/plug-ins"
cat >"$tmp/plug-ins/vesk-plugin" <<WRAPPER
#!/bin/sh
exec valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --log-file="$tmp/valgrind-%p.log" "$plugin" "\$@"
WRAPPER
chmod +x "$tmp/plug-ins/vesk-plugin"
export VESK_PLUGIN_PATH=$tmp/plug-ins VESK_HOME=$tmp/home
# Status 1: the plain fix leaves some of the sample unsafe.
"$vesk" run "$sample" -o "$tmp/new-layer.png" -q || [ $? -eq 1 ]
"$vesk" run "$sample" -o "$tmp/in-place.png" --in-place --action saturation -q || [ $? -eq 1 ]
logs=("$tmp"/valgrind-*.log)
[ ${#logs[@]} -ge 3 ] || { echo "expected a query and two runs under valgrind"; exit 1; }
if grep -lE "definitely lost|indirectly lost|Invalid (read|write)|uninitialised" "${logs[@]}"; then
  cat "${logs[@]}"
  exit 1
fi
echo "valgrind: ${#logs[@]} plug-in processes, no leaks and no invalid accesses"
