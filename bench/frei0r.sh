#!/usr/bin/env bash
# The frei0r effect in FFmpeg on bare 1080p rgba frames, in frames per second on one thread
# (`-threads 1 -filter_threads 1`, output to -f null), beside FFmpeg's own per-pixel filters on
# the same frames: lutrgb (a table per channel) and limiter (which FFmpeg feeds planar gbrap, so
# its row includes that conversion), and beside no filter at all, the most any row can reach.
# Photo-like content and the worst case (every pixel unsafe and distinct); each frame is one
# frame of the content, looped. The last row puts an NTSC and a PAL instance in one graph, which
# FFmpeg runs one after the other on each frame, so that the signal tables are built again for
# every frame. Prints one table and asserts nothing ('!' marks a missed target: the effect at 60
# frames per second at least on photo-like frames).
# Usage: bench/frei0r.sh BIN_DIR FREI0R_DIR [FRAMES] [REPETITIONS]  (BIN_DIR holds make_content_png)
set -euo pipefail
bin=$1 effects=$2
count=${3:-300}
reps=${4:-3}
size=1920x1080
command -v ffmpeg >/dev/null || { echo "frei0r: ffmpeg is not installed, no table"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export FREI0R_PATH=$effects

for content in photo "all distinct"; do
  name=${content// /-}
  "$bin/make_content_png" "$content" "$work/$name.rgb" 1920 1080
  ffmpeg -v error -f rawvideo -pix_fmt rgb24 -s $size -i "$work/$name.rgb" -f rawvideo \
    -pix_fmt rgba "$work/$name.rgba"
done

# Best frames per second of $reps runs of ffmpeg over $frames frames of the content, through the
# filter graph given (-vf GRAPH, or -filter_complex GRAPH with its outputs mapped), by ffmpeg's
# own clock (-benchmark: the real time of its work, start-up aside).
frames=$count
fps() {
  local content=$1
  shift
  local seconds
  seconds=$(for ((r = 0; r < reps; r++)); do
    ffmpeg -hide_banner -nostats -v info -benchmark -threads 1 -filter_threads 1 -filter_complex_threads 1 \
      -stream_loop $((frames - 1)) -f rawvideo -pix_fmt rgba -s $size -i "$work/$content.rgba" \
      "$@" 2>&1 >/dev/null | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
  done | sort -g | head -n 1)
  awk -v n="$frames" -v s="$seconds" 'BEGIN { if (s + 0 > 0) printf "%.1f", n / s; else print "-" }'
}

echo "bare ${size} rgba frames through ffmpeg on one thread, $count a run, best of $reps; cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
fmt="%-52s %12s %12s\n"
# shellcheck disable=SC2059 # the format is ours
printf "$fmt" "frames per second" "photo-like" "worst case"
row() {
  local label=$1 target=$2
  shift 2
  local photo worst mark=" "
  photo=$(fps photo "$@")
  worst=$(fps all-distinct "$@")
  if [ -n "$target" ]; then
    mark=$(awk -v r="$photo" -v t="$target" 'BEGIN { print (r == "-" || r + 0 < t) ? "!" : " " }')
  fi
  # shellcheck disable=SC2059
  printf "$fmt" "$label" "$photo$mark" "$worst "
}
null=(-f null -)
row "no filter (-vf null)" "" -vf null "${null[@]}"
row "lutrgb, a table per channel" "" -vf "lutrgb=r='clip(val,16,235)':g='clip(val,16,235)':b='clip(val,16,235)'" "${null[@]}"
row "limiter 16-235 (after rgba to gbrap)" "" -vf "limiter=min=16:max=235" "${null[@]}"
row "frei0r=vesk:ntsc|luminance|n|n" 60 -vf "frei0r=vesk:ntsc|luminance|n|n" "${null[@]}"
row "frei0r=vesk:pal|saturation|n|n" 60 -vf "frei0r=vesk:pal|saturation|n|n" "${null[@]}"
row "frei0r=vesk:ntsc|blacken|n|n" 60 -vf "frei0r=vesk:ntsc|blacken|n|n" "${null[@]}"
row "frei0r=vesk:ntsc|luminance|n|y (show)" 60 -vf "frei0r=vesk:ntsc|luminance|n|y" "${null[@]}"
# The strict steps are slow where many pixels need them: a tenth of the frames.
frames=$(((count + 9) / 10))
row "frei0r=vesk:ntsc|luminance|y|n (strict)" "" -vf "frei0r=vesk:ntsc|luminance|y|n" "${null[@]}"
row "frei0r=vesk:pal|saturation|y|n (strict)" "" -vf "frei0r=vesk:pal|saturation|y|n" "${null[@]}"
frames=$count
row "ntsc and pal instances on each frame (two outputs)" "" -filter_complex \
  "split[a][b];[a]frei0r=vesk:ntsc|luminance|n|n[x];[b]frei0r=vesk:pal|luminance|n|n[y]" \
  -map "[x]" -f null - -map "[y]" -f null -
echo "(target: the effect at 60 frames per second on photo-like frames; strict runs, over a tenth"
echo " of the frames, are not held to it)"
