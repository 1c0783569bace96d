#!/usr/bin/env bash
# completion_test.sh VESK COMPLETION: the bash completion, run as bash runs it (through
# bash-completion's helpers), offers the sub-commands, every option that each sub-command's
# --help lists and no other, the values of --standard, --action and --pix-fmt, and file names
# where a file goes. Exits 77 (skipped) without bash-completion.
set -euo pipefail
vesk=$(realpath "$1") completion=$(realpath "$2")
helpers=/usr/share/bash-completion/bash_completion
[ -r "$helpers" ] || { echo "SKIP: bash-completion is not installed; scripts/setup.sh installs it"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/clip.mov"

# complete WORD...: what the completion offers for the last word, sorted, one a line.
complete_words() {
  (
    cd "$tmp"
    # shellcheck disable=SC1090
    source "$helpers"
    # shellcheck disable=SC1090
    source "$completion"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _vesk
    printf '%s\n' "${COMPREPLY[@]}" | sort
  )
}
failures=0
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@" | tr '\n' ' ')
  if [ "$got" != "$want " ]; then
    echo "FAIL: [$*] offers '$got', not '$want'"
    failures=$((failures + 1))
  fi
}

expect "check procedures run" vesk ""
expect "run" vesk r
expect "--help --version -h" vesk -
for sub in run check; do
  expect "ntsc pal" vesk "$sub" --standard ""
  expect "pal" vesk "$sub" --standard=p
  expect "rgb24 rgba" vesk "$sub" --pix-fmt ""
  expect "clip.mov" vesk "$sub" cl
done
expect "blacken luminance saturation" vesk run --action ""
expect "clip.mov" vesk run in.png -o cl
expect "" vesk run --jobs ""

# Every option of each sub-command's help, from its Options section.
for sub in run check procedures; do
  want=$("$vesk" "$sub" --help | sed -n '/^Options:$/,/^[^ ]/p' |
    grep -oE '^  (-[a-zA-Z],)?--[a-z0-9-]+' | tr ',' '\n' | tr -d ' ' | sort | tr '\n' ' ')
  want=${want% }
  [ -n "$want" ] || { echo "FAIL: no options found in vesk $sub --help"; failures=$((failures + 1)); }
  expect "$want" vesk "$sub" -
done

[ "$failures" -eq 0 ] || exit 1
echo "the completion offers what vesk --help lists"
