#!/usr/bin/env bash
# What the strict steps cost on real pictures: for each standard and action, the plain and the
# strict run in place on the bundled colour bars and on a photo-like picture, and how far the
# strict result lies from the source over the pixels it changed, and from the plain result over
# the pixels the steps moved further (per channel: mean and largest change, in bytes). Also what
# each run leaves unsafe. Prints one table; asserts nothing.
# Usage: bench/strict_cost.sh BIN_DIR [PHOTO_WIDTH PHOTO_HEIGHT]  (BIN_DIR holds vesk,
# make_content_png and pixel_change)
set -euo pipefail
bin=$1
width=${2:-1920}
height=${3:-1080}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home

"$bin/make_content_png" photo "$work/photo.png" "$width" "$height"
cp "$here/examples/colour-bars.png" "$work/colour-bars.png"

# A run exits 1 when it leaves pixels unsafe: a verdict, not a failure.
run() {
  local rc=0
  "$bin/vesk" run "$@" --in-place --quiet --json >"$work/run.json" || rc=$?
  [ "$rc" -le 1 ] || { echo "vesk run $* failed ($rc)" >&2; exit 1; }
  sed -n 's/.*"still_unsafe_pixels": *\([0-9]*\).*/\1/p' "$work/run.json"
}

fmt="%-11s %-5s %-11s %8s %8s | %8s %7s %4s | %8s %6s %4s\n"
echo "still unsafe after each run; strict against the source over the pixels it changed, and"
echo "against the plain result over the pixels the steps moved (per channel, in bytes)"
# shellcheck disable=SC2059 # the format is ours
printf "$fmt" "" "" "" "plain" "strict" "strict v" "source" "" "strict v" "plain" ""
# shellcheck disable=SC2059
printf "$fmt" "image" "std" "action" "left" "left" "changed" "mean" "max" "stepped" "mean" "max"
for image in colour-bars photo; do
  in=$work/$image.png
  for standard in ntsc pal; do
    for action in luminance saturation; do
      plain_left=$(run "$in" -o "$work/plain.png" --standard "$standard" --action "$action")
      strict_left=$(run "$in" -o "$work/strict.png" --standard "$standard" --action "$action" --strict)
      read -r changed source_mean source_max < <("$bin/pixel_change" "$in" "$work/strict.png")
      read -r stepped step_mean step_max < <("$bin/pixel_change" "$work/plain.png" "$work/strict.png")
      # shellcheck disable=SC2059
      printf "$fmt" "$image" "$standard" "$action" "$plain_left" "$strict_left" "$changed" \
        "$source_mean" "$source_max" "$stepped" "$step_mean" "$step_max"
    done
  done
done
