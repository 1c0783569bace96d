#!/usr/bin/env bash
# folder-graph.sh: the product's folders and the includes between them, one line a pair of
# folders ("from -> to  (includes)"), lowest first; fails when the includes climb in a loop.
# A folder is a top-level folder, or a folder of host/. Tests, benchmarks and examples are left
# out: they may reach into anything.
set -euo pipefail
cd "$(dirname "$0")/.."

folder_of() { # path -> folder: host/core/x.h -> host/core, signal/x.h -> signal
  case $1 in
  host/*/*) echo "${1%/*}" ;;
  *) echo "${1%%/*}" ;;
  esac
}

edges=$(
  git ls-files --cached --others --exclude-standard 'host/*' 'hostlib/*' 'signal/*' 'plugin/*' 'plugin-strict/*' 'widgetkit/*' \
    'frei0r/*' | grep -E '\.(c|cc|h)$' | while read -r file; do
    from=$(folder_of "$file")
    sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file" | while read -r inc; do
      [ -e "$inc" ] || continue # a header of the folder itself, by its bare name
      to=$(folder_of "$inc")
      [ "$from" = "$to" ] || echo "$from $to"
    done
  done | sort | uniq -c
)
# tsort wants "before after": the included folder comes before the one including it.
if ! order=$(awk '{print $3, $2}' <<<"$edges" | tsort 2>&1); then
  echo "folder-graph.sh: the includes between folders form a loop:" >&2
  echo "$order" >&2
  exit 1
fi
for f in $order; do
  awk -v f="$f" '$2 == f {printf "%-14s -> %-14s (%d)\n", $2, $3, $1}' <<<"$edges"
done
echo "$(wc -w <<<"$order") folders, no loop; lowest first: $(tr '\n' ' ' <<<"$order")"
