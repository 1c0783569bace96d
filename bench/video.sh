#!/usr/bin/env bash
# vesk check of video files with 1, 2, 4 and 8 jobs and its default (one per core), beside
# ffmpeg -i clip -vf signalstats -f null - (its default threads) and ffmpeg decoding alone
# (-threads 0 -f null -) on the same clip, in frames per second, on clips made here with FFmpeg
# from moving test patterns under grain:
# - lossless FFV1 in 8-bit 4:2:0 and in 10-bit 4:2:2, in slices (which FFmpeg decodes on several
#   threads; one slice a frame would leave its decoding on one core) and FFmpeg's default
#   keyframe every 12 frames;
# - H.264 (libx264, 4:2:0) cut as broadcast masters and mezzanines are, a keyframe every second
#   (-g 25), over enough frames for several keyframe-to-keyframe segments, which vesk decodes
#   on several decoders at once;
# - the same H.264 with x264's long default GOP (a keyframe every 250 frames), here one segment
#   and so one decoder, to keep the table honest about clips cut that way;
# - ProRes 422 (prores_ks, 10-bit 4:2:2, every frame a keyframe);
# - 2160p H.264 with a keyframe a second.
# FFmpeg decodes H.264 on frame threads. Where vesk and signalstats run alike, decoding limits
# both. Times are medians of interleaved runs: each repetition runs every command once, clip
# after clip. A second table gives, per clip, vesk check by default against decoding alone, and
# the peak memory of each command: the PSS summed over its whole process tree (vesk, its video
# helper and every plug-in process), sampled every 20 ms, at its highest. Prints the tables;
# asserts nothing ('!' marks a missed target: vesk check by default at least 4 x signalstats, and
# at least decoding alone's rate). A third table gives vesk run CLIP -o fixed.mkv beside FFmpeg's
# limiter re-encoding to the same lossless RGB FFV1 (target: 0.7 x its time at most).
# Usage: bench/video.sh BIN_DIR [FFV1_FRAMES] [REPETITIONS] [H264_FRAMES] [UHD_FRAMES]
#   (BIN_DIR holds vesk); VESK_BENCH_VIDEO_CLIPS="ffv1 ffv1_10 h264 h264long prores uhd" picks
#   the clips, VESK_BENCH_VIDEO_JOBS="1 2 4 8 default" the rows of jobs.
set -euo pipefail
bin=$1
ffv1_frames=${2:-120}
reps=${3:-3}
h264_frames=${4:-250}
uhd_frames=${5:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VESK_HOME=$work/home
cores=$(nproc)
wanted=${VESK_BENCH_VIDEO_CLIPS:-ffv1 ffv1_10 h264 h264long prores uhd}
job_rows=${VESK_BENCH_VIDEO_JOBS:-1 2 4 8 default}

if ! command -v ffmpeg >/dev/null; then
  echo "video: ffmpeg is not installed, so there is no clip to check"
  exit 0
fi
make_clip() { # SIZE FRAMES PIXEL-FORMAT OUTPUT ENCODER-OPTIONS...
  local size=$1 n=$2 pix=$3 out=$4
  shift 4
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
    -i "testsrc2=size=$size:rate=25,noise=alls=12:allf=t+u" -frames:v "$n" -pix_fmt "$pix" "$@" \
    "$out"
}
encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
clips=()
declare -A file count title
add_clip() { # NAME TITLE EXTENSION SIZE FRAMES PIXEL-FORMAT ENCODER ENCODER-OPTIONS...
  local name=$1 label=$2 ext=$3 size=$4 n=$5 pix=$6 encoder=$7
  shift 7
  [[ " $wanted " == *" $name "* && $encoders == *" $encoder "* ]] || return 0
  clips+=("$name")
  file[$name]=$work/$name.$ext count[$name]=$n title[$name]=$label
  make_clip "$size" "$n" "$pix" "${file[$name]}" -c:v "$encoder" "$@"
}
hd=1920x1080
add_clip ffv1 "FFV1" mkv $hd "$ffv1_frames" yuv420p ffv1 -level 3 -slices 16
add_clip ffv1_10 "FFV1 10-bit 4:2:2" mkv $hd "$ffv1_frames" yuv422p10le ffv1 -level 3 -slices 16
add_clip h264 "H.264 -g 25" mkv $hd "$h264_frames" yuv420p libx264 -preset veryfast -crf 18 -g 25
add_clip h264long "H.264 -g 250" mkv $hd "$h264_frames" yuv420p libx264 -preset veryfast -crf 18
add_clip prores "ProRes 422" mov $hd "$h264_frames" yuv422p10le prores_ks -profile:v 2
add_clip uhd "2160p H.264 -g 25" mkv 3840x2160 "$uhd_frames" yuv420p libx264 -preset veryfast \
  -crf 18 -g 25
if [ ${#clips[@]} -eq 0 ]; then
  echo "video: none of the clips asked for can be made here"
  exit 0
fi
run_clips=("${clips[@]}")

# One wall time of a command; a check that finds unsafe pixels exits 1, which is no failure.
once() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || [ $? -le 1 ] || { echo -; return; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
median() { # TIMES...: their median, "-" if any run failed
  printf "%s\n" "$@" | sort -g | awk '/^-$/ { bad = 1 } { v[NR] = $1 }
    END { if (bad || NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s == "-" || s == 0) print "-"; else printf "%.1f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
# The highest PSS summed over a command's process tree, in MB, sampled every 20 ms.
cat >"$work/tree_pss.py" <<'EOF'
import os, subprocess, sys, time
def children():
    kids = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(pid))
            except (OSError, IndexError, ValueError):
                pass
    return kids
def pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peak = 0
while p.poll() is None:
    kids, tree, total = children(), [p.pid], 0
    while tree:
        pid = tree.pop()
        total += pss(pid)
        tree += kids.get(pid, [])
    peak = max(peak, total)
    time.sleep(0.02)
print("-" if p.returncode > 1 else f"{peak / 1024:.0f}")
EOF
peak_mb() { python3 "$work/tree_pss.py" "$@"; }

# The command of each clip by key (signalstats, decode, default or a count of jobs), in cmd.
command_of() { # CLIP KEY
  local clip=${file[$1]}
  case $2 in
  signalstats) cmd=(ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -vf signalstats -f null -) ;;
  decode) cmd=(ffmpeg -hide_banner -loglevel error -nostdin -threads 0 -i "$clip" -f null -) ;;
  default) cmd=("$bin/vesk" check "$clip" -q) ;;
  *) cmd=("$bin/vesk" check "$clip" -q --jobs "$2") ;;
  esac
}
# shellcheck disable=SC2206 # the rows are words
keys=(signalstats decode $job_rows)
[[ " $job_rows " == *" default "* ]] || keys+=(default)
declare -A times fps
for c in "${clips[@]}"; do
  "$bin/vesk" check "${file[$c]}" --frames 0:1 -q >/dev/null 2>&1 || true # the plug-in registry
done
for ((r = 0; r < reps; r++)); do
  for c in "${clips[@]}"; do
    for k in "${keys[@]}"; do
      command_of "$c" "$k"
      times[$c.$k]+=" $(once "${cmd[@]}")"
    done
  done
done
for c in "${clips[@]}"; do
  for k in "${keys[@]}"; do
    # shellcheck disable=SC2086 # the times are words
    fps[$c.$k]=$(rate "${count[$c]}" "$(median ${times[$c.$k]})")
  done
done

heading="vesk check of clips, median of $reps interleaved runs:"
for c in "${clips[@]}"; do heading+=" ${title[$c]} ${count[$c]} frames;"; done
echo "$heading cores: $cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
fmt="%-44s"
header=("")
for c in "${clips[@]}"; do
  fmt+=" %18s %7s"
  header+=("${title[$c]// /_}" "ratio")
done
fmt+="\n"
# shellcheck disable=SC2059 # the format is ours
printf "$fmt" "${header[@]}"
cells() { # the rate of each clip for key $1, and its ratio to signalstats'
  local c out=()
  for c in "${clips[@]}"; do
    local v=${fps[$c.$1]} r
    r=$(ratio "$v" "${fps[$c.signalstats]}")
    [ "$1" = default ] && r="$r$(awk -v r="$r" 'BEGIN { print (r == "-" || r + 0 < 4) ? "!" : " " }')"
    out+=("$v" "$r")
  done
  echo "${out[@]}"
}
# shellcheck disable=SC2046,SC2059 # the cells are words
printf "$fmt" "ffmpeg -vf signalstats -f null -" $(cells signalstats)
# shellcheck disable=SC2046,SC2059
printf "$fmt" "ffmpeg decoding alone (-threads 0 -f null -)" $(cells decode)
for jobs in $job_rows; do
  label="vesk check --jobs $jobs"
  [ "$jobs" = default ] && label="vesk check (default: --jobs $cores)"
  # shellcheck disable=SC2046,SC2059
  printf "$fmt" "$label" $(cells "$jobs")
done
echo "fps and ratio: frames per second, and against signalstats' on the same clip (target: 4 at least by default)"
echo

echo "vesk check by default against decoding alone, and peak memory (PSS of the process tree, MB); load: $(cut -d' ' -f1-3 /proc/loadavg)"
fmt="%-20s %11s %11s %7s %11s %11s %11s\n"
# shellcheck disable=SC2059
printf "$fmt" "clip" "decode fps" "check fps" "ratio" "decode MB" "check MB" "--jobs 1 MB"
for c in "${clips[@]}"; do
  r=$(ratio "${fps[$c.default]}" "${fps[$c.decode]}")
  r="$r$(awk -v r="$r" 'BEGIN { print (r == "-" || r + 0 < 1) ? "!" : " " }')"
  command_of "$c" decode
  m_decode=$(peak_mb "${cmd[@]}")
  command_of "$c" default
  m_check=$(peak_mb "${cmd[@]}")
  command_of "$c" 1
  m_one=$(peak_mb "${cmd[@]}")
  # shellcheck disable=SC2059
  printf "$fmt" "${title[$c]// /_}" "${fps[$c.decode]}" "${fps[$c.default]}" "$r" "$m_decode" "$m_check" "$m_one"
done
echo "ratio: vesk check's frames per second against decoding alone's (target: 1 at least)"

# vesk run CLIP -o fixed.mkv beside ffmpeg -i CLIP -vf limiter,format=bgr0 -c:v ffv1 (the same
# lossless RGB output), each with its defaults: the median wall time of $reps runs taken in
# turn, and the peak PSS summed over each command's processes in one more run. '!' marks a
# missed target: vesk run at most 0.7 x ffmpeg's time.
echo
echo "vesk run CLIP -o fixed.mkv beside ffmpeg -vf limiter,format=bgr0 -c:v ffv1, median of $reps interleaved runs; cores: $cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
rfmt="%-20s %7s %9s %9s %7s %9s %9s\n"
# shellcheck disable=SC2059 # the format is ours
printf "$rfmt" clip frames vesk_s ffmpeg_s ratio vesk_MB ffmpeg_MB
for c in "${run_clips[@]}"; do
  clip=${file[$c]}
  vrun=("$bin/vesk" run "$clip" -o "$work/fixed.mkv" -q)
  frun=(ffmpeg -hide_banner -loglevel error -nostdin -y -i "$clip" -vf "limiter,format=bgr0" -c:v ffv1 "$work/ffmpeg.mkv")
  vt=() ft=()
  for ((i = 0; i < reps; i++)); do
    rm -f "$work/fixed.mkv"
    vt+=("$(once "${vrun[@]}")")
    ft+=("$(once "${frun[@]}")")
  done
  v=$(median "${vt[@]}")
  f=$(median "${ft[@]}")
  r=$(ratio "$v" "$f")
  r="$r$(awk -v r="$r" 'BEGIN { print (r == "-" || r + 0 > 0.7) ? "!" : " " }')"
  rm -f "$work/fixed.mkv"
  vm=$(peak_mb "${vrun[@]}")
  fm=$(peak_mb "${frun[@]}")
  # shellcheck disable=SC2059
  printf "$rfmt" "${title[$c]// /_}" "${count[$c]}" "$(printf "%.2f" "$v")" "$(printf "%.2f" "$f")" "$r" "$vm" "$fm"
done
echo "seconds, their ratio (target: 0.7 at most) and peak PSS in MB summed over each command's processes"
