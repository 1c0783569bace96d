#!/usr/bin/env bash
# Remakes the pictures in docs/: the settings dialog as vesk --interactive shows it and the
# strict one refusing a limit (under a private Xvfb), the bundled sample before and after a run,
# and the report pages of a short clip and of a small batch as headless Chromium shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
bash scripts/setup.sh screenshots
build=${VESK_BUILD_DIR:-build}
[[ $build == /* ]] || build=$PWD/$build
vesk=$build/bin/vesk
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export VESK_HOME=$tmp/home

if [ -z "${VESK_PRIVATE_DISPLAY:-}" ]; then
  export VESK_PRIVATE_DISPLAY=1
  exec bash scripts/with-xvfb.sh bash "$0" "$@"
fi

"$vesk" run examples/colour-bars.png -o "$tmp/out.png" --interactive >/dev/null 2>&1 &
pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vesk$' | head -n 1)
sleep 0.5
import -window "$win" docs/settings-dialog.png
xdotool windowfocus "$win" 2>/dev/null || true
sleep 0.2
xdotool key Escape
wait "$pid" || true

# The strict dialog as "OK" leaves it after a chroma limit of 500: open, with the refusal line.
"$vesk" run --strict examples/colour-bars.png -o "$tmp/out.png" --interactive >/dev/null 2>&1 &
pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vesk Strict$' | head -n 1)
xdotool windowfocus "$win" 2>/dev/null || true
sleep 0.5
xdotool key --delay 80 Tab Tab Tab Tab 5 0 0 Tab Return
sleep 0.5
import -window "$win" docs/strict-dialog.png
xdotool key Escape
wait "$pid" || true

cp examples/colour-bars.png docs/before.png
"$vesk" run examples/colour-bars.png -o docs/after-luminance.png --in-place -q >/dev/null
"$vesk" run examples/colour-bars.png -o docs/mask-flag.png --action blacken --mask "$tmp/mask.png" -q >/dev/null
cp "$tmp/mask.png" docs/mask-flag.png

# A clip from 01:00:00:00 whose colours swell past the limits and fade again, with a yellow dot
# over the swell, a few frames whose highlights go super-white and a one-frame flash of a yellow
# patch after them: three events, one failing the levels alone, and a lone place ringed.
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
  -i "mandelbrot=size=480x270:rate=25,trim=duration=4,hue=s='max(0,0.35+0.6*sin(2*PI*t/4))',\
drawbox=x=330:y=60:w=45:h=45:color=yellow:t=fill:enable='eq(n,85)',\
drawbox=x=40:y=220:w=2:h=2:color=yellow:t=fill:enable='between(n,20,30)',format=yuv444p,\
geq=lum='if(between(N,56,62)*gt(lum(X,Y),170),254,lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)'" \
  -c:v ffv1 -pix_fmt yuv444p -metadata:s:v timecode=01:00:00:00 "$tmp/demo.mkv"
(cd "$tmp" && "$vesk" check demo.mkv --tolerance 1 --levels --report report.html -q >/dev/null) || true

# A batch of stills with both verdicts: test cards, bars, fractals, flat and noisy graphics, and
# grey cards with a small unsafe patch, whose shares the plot's log scale shows.
mkdir -p "$tmp/batch"
i=0
for src in testsrc2=size=640x360 "mandelbrot=size=640x480" smptebars=size=720x480 \
  color=c=gray:size=400x300 gradients=size=800x450:seed=3 cellauto=size=320x240 \
  "mandelbrot=size=1280x720,hue=s=0.3" "testsrc=size=320x240,hue=s=0.2" rgbtestsrc=size=640x480 \
  "color=c=gray:size=640x480,drawbox=x=100:y=80:w=6:h=6:color=yellow:t=fill" \
  "color=c=gray:size=640x480,drawbox=x=300:y=200:w=20:h=20:color=yellow:t=fill" \
  "color=c=gray:size=640x480,drawbox=x=40:y=300:w=45:h=45:color=yellow:t=fill"; do
  i=$((i + 1))
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "$src" -frames:v 1 -pix_fmt rgb24 \
    "$tmp/batch/still-$(printf %02d $i).png"
done
(cd "$tmp/batch" && "$vesk" check still-*.png --tolerance 1 --report ../batch.html -q >/dev/null) || true

shot() {
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$tmp/chromium" \
    --window-size=1280,"$3" --screenshot="$PWD/docs/$2" "file://$tmp/$1" 2>/dev/null
}
shot report.html report.png 3200
shot batch.html report-batch.png 2720
echo "wrote docs/settings-dialog.png, docs/strict-dialog.png, docs/before.png, docs/after-luminance.png, docs/mask-flag.png, docs/report.png, docs/report-batch.png"
