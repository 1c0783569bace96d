#!/usr/bin/env bash
# setup.sh [screenshots]: installs what the build and every test need on Debian 12, when
# something is missing; with "screenshots", also what the screenshot scripts need.
set -euo pipefail

packages=(
  # the build
  build-essential cmake pkg-config
  libpng-dev zlib1g-dev libisal-dev libdeflate-dev libzip-dev libtiff-dev libjpeg62-turbo-dev libgtk2.0-dev
  libcli11-dev nlohmann-json3-dev
  # check --report: templating, and the plotting script that the page carries inline
  libkainjow-mustache-dev libjs-chart.js
  # video files: FFmpeg's libraries; the ffmpeg command makes the video tests' fixtures
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg
  # the scale-out test: GNU parallel runs the ranges and files, jq merges their lines
  parallel jq
  # the JSON schema test validates every form of --json with Debian's own validator
  python3-jsonschema
  # unit tests and benchmarks; libvips's vips command is the still-image peer of bench/vips.sh
  googletest libgtest-dev libgmock-dev libbenchmark-dev libvips-tools
  # the formatting test: git lists the sources, clang-format checks them
  git clang-format
  # widget and dialog tests: a private X server and its usual tools, key presses for the dialog
  xvfb xauth x11-apps xdotool
  # the report's test renders the page in a real browser, headless, and reads the PDF it prints
  # (pdftotext, pdfimages)
  chromium poppler-utils
  # the plug-in under valgrind
  valgrind
  # the fuzz targets (clang's libFuzzer and sanitizer runtimes)
  clang-14 libclang-rt-14-dev
  # the frei0r effect: its header, and its hosts for the tests (MLT's melt; GStreamer's
  # gst-launch-1.0, its frei0r element in -bad and rawvideoparse in -base)
  frei0r-plugins-dev melt gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad
  # the package: cpack's dependency lookup (dpkg-shlibdeps), the man pages made from --help,
  # bash-completion, whose helpers the completion uses, and man to read the pages
  dpkg-dev help2man bash-completion man-db
)
for group in "$@"; do
  case $group in
  screenshots) packages+=(imagemagick) ;; # import grabs the dialog's window
  *) echo "setup.sh: unknown group '$group' (known: screenshots)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
