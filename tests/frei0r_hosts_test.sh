#!/usr/bin/env bash
# frei0r_hosts_test.sh HOST VESK FREI0R_DIR: the frei0r effect in one of its hosts (ffmpeg, melt
# or gstreamer), found through FREI0R_PATH, in every standard, action and strictness, gives the
# bytes that `vesk run --in-place` gives on the same RGBA frames. The frames are made by FFmpeg
# (testsrc2, with an alpha that varies over each frame) and stay RGBA from end to end, so that no
# host converts to YUV and back: FFmpeg and GStreamer take bare rgba frames; MLT reads them from
# an FFV1 clip stored as bgra and writes another, and a run without the effect shows that it
# passes the frames through unchanged. Exits 77 (skipped) when the host is not installed.
set -euo pipefail
host=$1 vesk=$2 effects=$3
size=320x240
width=320 height=240

skip() { echo "SKIP: $*; scripts/setup.sh installs it"; exit 77; }
command -v ffmpeg >/dev/null || skip "ffmpeg, which makes the frames, is not installed"
case $host in
ffmpeg) ;;
melt) command -v melt >/dev/null || skip "melt is not installed" ;;
gstreamer)
  command -v gst-launch-1.0 >/dev/null || skip "gst-launch-1.0 is not installed"
  ;;
*) echo "unknown host $host" >&2; exit 2 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export FREI0R_PATH=$effects VESK_HOME=$tmp/home
# GStreamer's registry of its own, so that this run finds the effect whatever an older one says.
export GST_REGISTRY=$tmp/gst-registry.bin
fail() { echo "FAIL: $*"; [ -s "$tmp/err" ] && cat "$tmp/err"; exit 1; }

ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=25:duration=0.2" \
  -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X+3*Y+7*N,256)'" \
  -f rawvideo -pix_fmt rgba "$tmp/frames.rgba" 2>"$tmp/err" || fail "ffmpeg could not make the frames"

if [ "$host" = gstreamer ] && ! gst-inspect-1.0 frei0r-filter-vesk >/dev/null 2>&1; then
  skip "GStreamer's frei0r element (gstreamer1.0-plugins-bad) is not installed"
fi
if [ "$host" = melt ]; then
  ffmpeg -v error -f rawvideo -pix_fmt rgba -s "$size" -r 25 -i "$tmp/frames.rgba" -c:v ffv1 \
    -pix_fmt bgra "$tmp/frames.mkv" 2>"$tmp/err" || fail "ffmpeg could not write the clip"
  # The clip's own size and rate, so that MLT scales nothing.
  cat >"$tmp/profile" <<EOF
description=$size
frame_rate_num=25
frame_rate_den=1
width=$width
height=$height
progressive=1
sample_aspect_num=1
sample_aspect_den=1
display_aspect_num=4
display_aspect_den=3
colorspace=601
EOF
fi

# melt_frames OUTPUT [FILTER...]: the clip through melt to FFV1, then back to bare rgba frames.
melt_frames() {
  local out=$1
  shift
  melt -silent -profile "$tmp/profile" "$tmp/frames.mkv" "$@" \
    -consumer "avformat:$tmp/melt.mkv" vcodec=ffv1 pix_fmt=bgra an=1 >/dev/null 2>"$tmp/err" ||
    fail "melt $*"
  ffmpeg -v error -i "$tmp/melt.mkv" -f rawvideo -pix_fmt rgba "$out" -y 2>"$tmp/err" ||
    fail "ffmpeg could not read what melt wrote"
}

if [ "$host" = melt ]; then
  melt_frames "$tmp/passed.rgba"
  cmp -s "$tmp/passed.rgba" "$tmp/frames.rgba" ||
    fail "melt without the effect changes the frames: the comparison would not be fair"
fi

# through STANDARD ACTION STRICT(y|n) OUTPUT: the frames through the host's effect.
through() {
  local standard=$1 action=$2 strict=$3 out=$4
  case $host in
  ffmpeg)
    ffmpeg -v error -f rawvideo -pix_fmt rgba -s "$size" -i "$tmp/frames.rgba" \
      -vf "frei0r=vesk:$standard|$action|$strict|n" -f rawvideo -pix_fmt rgba - >"$out" \
      2>"$tmp/err" || fail "ffmpeg -vf frei0r=vesk:$standard|$action|$strict|n"
    ;;
  melt)
    melt_frames "$out" -filter frei0r.vesk standard="$standard" action="$action" \
      strict="$([ "$strict" = y ] && echo 1 || echo 0)" show=0
    ;;
  gstreamer)
    gst-launch-1.0 -q filesrc location="$tmp/frames.rgba" ! \
      rawvideoparse width=$width height=$height format=rgba framerate=25/1 ! \
      frei0r-filter-vesk standard="$standard" action="$action" \
      strict="$([ "$strict" = y ] && echo true || echo false)" ! \
      filesink location="$out" >/dev/null 2>"$tmp/err" ||
      fail "gst-launch-1.0 ... ! frei0r-filter-vesk standard=$standard action=$action"
    ;;
  esac
}

compared=0
for standard in ntsc pal; do
  for action in luminance saturation blacken; do
    for strict in n y; do
      through "$standard" "$action" "$strict" "$tmp/effect.rgba"
      strict_option=()
      [ "$strict" = y ] && strict_option=(--strict)
      # Status 1: a plain run leaves some unsafe; a strict one leaves none.
      rc=0
      "$vesk" run "$tmp/frames.rgba" -o - --raw "$size" --pix-fmt rgba --in-place -q \
        --standard "$standard" --action "$action" "${strict_option[@]}" \
        >"$tmp/vesk.rgba" 2>"$tmp/err" || rc=$?
      [ "$rc" -eq 0 ] || { [ "$rc" -eq 1 ] && [ "$strict" = n ]; } ||
        fail "vesk run --standard $standard --action $action ${strict_option[*]}"
      cmp "$tmp/effect.rgba" "$tmp/vesk.rgba" >"$tmp/err" 2>&1 ||
        fail "$host, $standard $action strict=$strict: not the bytes of vesk run"
      cmp -s "$tmp/effect.rgba" "$tmp/frames.rgba" &&
        fail "$host, $standard $action strict=$strict: the frames came out unchanged"
      compared=$((compared + 1))
    done
  done
done
echo "$host: $compared settings, each the bytes of vesk run --in-place on $(($(stat -c %s "$tmp/frames.rgba") / (width * height * 4))) frames of $size"
