#!/usr/bin/env bash
# formatting_test.sh SOURCE GIT CLANG_FORMAT: every C and C++ source that git tracks in SOURCE
# is laid out as .clang-format says. Where that cannot be checked (git or clang-format missing,
# or a tree that is not a git checkout, such as an unpacked archive) the test fails and says
# why, rather than pass having checked nothing.
set -euo pipefail
source=$1 git=$2 clang_format=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$git" ] || fail "git is not installed: run scripts/setup.sh"
[ -x "$clang_format" ] || fail "clang-format is not installed: run scripts/setup.sh"
cd "$source"
"$git" rev-parse --is-inside-work-tree >/dev/null ||
  fail "$source is not a git checkout: the sources checked are those that git tracks"

list=$(mktemp)
trap 'rm -f "$list"' EXIT
"$git" ls-files -z -- '*.cc' '*.h' >"$list" || fail "git ls-files failed in $source"
[ -s "$list" ] || fail "git tracks no C or C++ source in $source"
xargs -0 "$clang_format" --dry-run -Werror <"$list"
echo "$(tr -cd '\0' <"$list" | wc -c) sources laid out as .clang-format says"
