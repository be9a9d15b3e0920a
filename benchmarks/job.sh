#!/usr/bin/env bash
# The whole three-mode job against its floor and against HandBrakeCLI, on realistic clips, in
# interleaved rounds.
#
#   benchmarks/job.sh [--rounds N] [--compare OTHER_BUILD_DIR] [BUILD_DIR]   (default: build)
#
#   --rounds N        rounds per clip (default 3); each round runs every contender once, in an
#                     order that turns by one place from round to round
#   --compare DIR     also runs the job of another build (say main's) in every round and
#                     reports job/other: the before and after of a change
#
# Environment:
#   BENCH_SIZES="1280x720 1920x1080"   clip sizes (default 1280x720)
#   BENCH_SECONDS="30 120"             clip lengths in seconds (default "30 120")
#   BENCH_WINDOW=0                     skip the window measurement (default 1; "only": nothing
#                                      but the window measurement)
#   BENCH_MEMORY=0                     skip the extra job run that samples each process's peak
#                                      memory (default 1: once, on the first clip, after its
#                                      rounds; never inside a timed run)
#   BENCH_CONTENDERS="job other"       run only these of job, floor, hb and other (default: all;
#                                      floor and hb need job)
#   BENCH_DIR=DIR                      keep clips and results there (default: a fresh /tmp folder,
#                                      removed at the end)
#
# For each size and length it makes a clip (a slow pan and zoom over a photograph, speech from
# espeak-ng, 25 fps MPEG-4 at high quality with 48 kHz stereo PCM in an AVI), then measures,
# once per round:
#   (a) job:       tessavel-cli --preview --standard --deluxe on the clip;
#   (b) floor:     the same x264 runs (Debian's /usr/bin/x264, the job's own command lines from
#                  its DebugInfo.log) fed from ready YUV4MPEG files of the exact sizes, plus
#                  tools/neroAacEnc from a ready WAV and the three tools/MP4Box runs per mode;
#   (c) HandBrake: HandBrakeCLI with matched settings (sizes, two-pass bitrates, x264 options,
#                  AAC bitrates; constant quality 17 where the job uses --crf 17);
#   (d) other:     with --compare, the job of the other build;
# and prints each round's wall and CPU times, the median of each ratio over the rounds with its
# spread (min-max), the achieved bitrates, the peak memory of each process, and the memory and
# CPU of the window (bin/Tessavel under Xvfb) while it runs a job. Every encoder runs at nice 19,
# as the job's tools do. Times are wall-clock seconds; CPU is user + system of everything a
# contender ran.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=3
COMPARE=""
BUILD_ARG=""
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --rounds=*) ROUNDS=${1#*=}; shift ;;
    --compare) COMPARE=$2; shift 2 ;;
    --compare=*) COMPARE=${1#*=}; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
    *) BUILD_ARG=$1; shift ;;
  esac
done
case $ROUNDS in ''|*[!0-9]*|0) echo "--rounds takes a number of at least 1" >&2; exit 2 ;; esac
BUILD=$(cd "${BUILD_ARG:-$ROOT/build}" && pwd)
BIN=$BUILD/bin
CMP_BIN=""
[ -n "$COMPARE" ] && CMP_BIN=$(cd "$COMPARE" && pwd)/bin
SIZES=${BENCH_SIZES:-1280x720}
LENGTHS=${BENCH_SECONDS:-30 120}
WINDOW=${BENCH_WINDOW:-1}
MEMORY=${BENCH_MEMORY:-1}
FPS=25

# ---------------------------------------------------------------------------------------------
# What the benchmark needs.
need=()
for pkg in handbrake-cli hyperfine espeak-ng sox time mate-backgrounds ffmpeg x264 mediainfo \
  python3 xvfb xdotool x11-utils; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
for b in "$BIN" ${CMP_BIN:+"$CMP_BIN"}; do
  for f in "$b/tessavel-cli" "$b/tools/x264" "$b/tools/neroAacEnc" "$b/tools/MP4Box"; do
    [ -x "$f" ] || { echo "missing $f: build the project first (cmake --build ${b%/bin})" >&2; exit 2; }
  done
done
PHOTO=/usr/share/backgrounds/mate/nature/Dune.jpg
[ -f "$PHOTO" ] || PHOTO=$(find /usr/share/backgrounds -name '*.jpg' | head -1)

if [ -n "${BENCH_DIR:-}" ]; then
  OUT=$BENCH_DIR
  mkdir -p "$OUT"
else
  OUT=$(mktemp -d /tmp/tessavel-bench-XXXXXX)
fi
PIDS_TO_END=()
cleanup() {
  for p in "${PIDS_TO_END[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -z "${BENCH_DIR:-}" ]; then rm -rf "$OUT"; fi
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------
# Helpers in Python: a sampler of per-process peak memory, command-line rewriting, reports.
cat >"$OUT/sample.py" <<'EOF'
# sample.py ROOT_PID: until ROOT_PID ends, notes the peak memory (VmHWM) of it and every
# descendant, by program (the executable's path), and prints "program peak_kB" lines.
import os, sys, time
root = int(sys.argv[1])
peak = {}
def status(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return dict(l.split(":", 1) for l in f if ":" in l)
    except OSError:
        return None
while os.path.exists(f"/proc/{root}"):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            s = status(d)
            if s:
                kids.setdefault(int(s["PPid"]), []).append(int(d))
    todo, seen = [root], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += kids.get(p, [])
    for p in seen:
        s = status(p)
        try:
            exe = os.readlink(f"/proc/{p}/exe")
        except OSError:
            continue
        if s and "VmHWM" in s:
            kb = int(s["VmHWM"].split()[0])
            peak[exe] = max(peak.get(exe, 0), kb)
    time.sleep(0.1)
for exe, kb in sorted(peak.items()):
    print(exe, kb)
EOF

cat >"$OUT/floorcmd.py" <<'EOF'
# floorcmd.py LINE X264 STATS OUT Y4M: the job's x264 command line (from DebugInfo.log) with the
# real x264, the floor's stats and output files and the ready YUV4MPEG input; NUL-separated.
import shlex, sys
line, x264, stats, out, y4m = sys.argv[1:6]
a = shlex.split(line.strip())
a[0] = x264
for i, v in enumerate(a):
    if i > 0 and a[i - 1] == "--stats": a[i] = stats
    if i > 0 and a[i - 1] == "-o": a[i] = out
a[-1] = y4m
sys.stdout.write("\0".join(a))
EOF

# One command at nice 19, appended to $TIMES as "label wall_s peak_kB cpu_s" (cpu: user + system
# of the command and everything it waited for).
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$OUT/t.tmp" nice -n 19 "$@" >"$OUT/last.log" 2>&1 || {
    echo "FAILED: $label: $*" >&2; tail -5 "$OUT/last.log" >&2; return 1; }
  echo "$label $(awk '{ print $1, $2, $3 + $4 }' "$OUT/t.tmp")" >>"$TIMES"
}
sum_times() { awk -v p="$1" '$1 ~ p { s += $2 } END { printf "%.1f", s }' "$TIMES"; }
sum_cpu() { awk -v p="$1" '$1 ~ p { s += $4 } END { printf "%.1f", s }' "$TIMES"; }
max_mem() { awk -v p="$1" '$1 ~ p && $3 > m { m = $3 } END { printf "%.0f", m / 1024 }' "$TIMES"; }
kbps() {  # total kbit/s of a file: size * 8 / duration
  local d
  d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1")
  awk -v s="$(stat -c %s "$1")" -v d="$d" 'BEGIN { printf "%.0f", s * 8 / d / 1000 }'
}
vkbps() { ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 "$1" | awk '{ printf "%.0f", $1 / 1000 }'; }
dims() { ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# ---------------------------------------------------------------------------------------------
# The clip: a slow pan and zoom over the photograph, with speech, as an AVI the job reads.
make_clip() {  # make_clip W H SECONDS DIR
  local w=$1 h=$2 len=$3 dir=$4 frames=$(($3 * FPS))
  [ -f "$dir/clip.avi" ] && return
  mkdir -p "$dir"
  local text="Tessavel turns one video clip into three MP4 files of different quality. \
The preview is small and quick to send. The standard copy keeps a good picture at a modest size. \
The deluxe copy keeps every detail of the source at a constant quality. \
Each copy is encoded with x264 in one or two passes, and its sound with an AAC encoder. "
  espeak-ng -s 150 -w "$dir/speech.wav" "$text $text $text $text"
  sox -q "$dir/speech.wav" -r 48000 -c 2 "$dir/speech48.wav" pad 0.5 "$len"@-0 \
    trim 0 "$len" gain -n -3
  # Upscaled first so that the zoom's integer steps stay below a pixel of the output.
  ffmpeg -v error -y -loop 1 -framerate "$FPS" -i "$PHOTO" -i "$dir/speech48.wav" \
    -filter_complex "[0:v]scale=$((w * 4)):-2,zoompan=z='1.0+0.25*on/$frames':x='(iw-iw/zoom)*on/$frames':y='(ih-ih/zoom)/2':d=1:s=${w}x${h}:fps=$FPS,format=yuv420p[v]" \
    -map "[v]" -map 1:a -frames:v "$frames" -c:v mpeg4 -q:v 2 -c:a pcm_s16le "$dir/clip.avi"
  rm -f "$dir/speech.wav"
}

# ---------------------------------------------------------------------------------------------
# The window: bin/Tessavel under Xvfb runs a preview job; its memory and CPU are sampled.
measure_window() {  # measure_window CLIP DIR
  local clip=$1 dir=$2
  if [ ! -x "$BIN/Tessavel" ]; then
    echo "window: $BIN/Tessavel not built; not measured"
    return
  fi
  rm -rf "$dir" && mkdir -p "$dir/app" "$dir/run"
  chmod 700 "$dir/run"
  cp -r "$BIN/." "$dir/app/"
  rm -rf "$dir/app/tools/temp" "$dir/app/Tessavel.ini"
  mkdir -p "$dir/app/tools/temp"
  ln "$clip" "$dir/clip.avi"
  printf '[Meta]\r\nAuthor=Bench\r\nClip=Bench\r\nPath=%s\r\n[Flags]\r\nPrev=1\r\nStd=0\r\nDX=0\r\n' \
    "$dir/clip.avi" >"$dir/app/Tessavel.ini"
  local disp=$((90 + RANDOM % 100))
  Xvfb ":$disp" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb=$!
  PIDS_TO_END+=("$xvfb")
  sleep 1
  DISPLAY=":$disp" XDG_RUNTIME_DIR="$dir/run" LANG=C.UTF-8 "$dir/app/Tessavel" >"$dir/window.log" 2>&1 &
  local app=$!
  PIDS_TO_END+=("$app")
  local win
  win=$(DISPLAY=":$disp" timeout 30 xdotool search --sync --onlyvisible --pid "$app" | head -1 || true)
  if [ -z "$win" ]; then
    echo "window: Tessavel showed no window; not measured"
    kill "$app" "$xvfb" 2>/dev/null || true
    return
  fi
  sleep 1
  # The Start button (127, 363, 75 x 25 in the window).
  DISPLAY=":$disp" xdotool windowfocus --sync "$win" mousemove --window "$win" 164 375 click 1
  local tck start_ticks t0 t1 peak=0 rss ticks hwm=0 ran=0 note="" icon
  tck=$(getconf CLK_TCK)
  start_ticks=$(awk '{ print $14 + $15 }' "/proc/$app/stat")
  ticks=$start_ticks
  t0=$(date +%s.%N)
  local started=$SECONDS deadline=$((SECONDS + 1800))
  while [ -r "/proc/$app/stat" ] && [ $SECONDS -lt $deadline ]; do
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$app/status" 2>/dev/null || echo 0)
    hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$app/status" 2>/dev/null || echo "$hwm")
    ticks=$(awk '{ print $14 + $15 }' "/proc/$app/stat" 2>/dev/null || echo "$ticks")
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    # The task-bar text reads "45% - VOR 3.6" while a job runs and "Done! - VOR 3.6" after it.
    icon=$(DISPLAY=":$disp" xprop -id "$win" _NET_WM_ICON_NAME 2>/dev/null || true)
    case $icon in *%*) ran=1 ;; *Done*) break ;; esac
    if [ $ran = 0 ] && [ $((SECONDS - started)) -gt 90 ]; then
      note=" -- NO JOB RAN: Start locked the inputs, but no progress within 90 s"
      break
    fi
    sleep 0.5
  done
  t1=$(date +%s.%N)
  local made="no MP4"
  [ -f "$dir/clip_preview.mp4" ] && made="made $(dims "$dir/clip_preview.mp4") clip_preview.mp4"
  awk -v p="$peak" -v h="$hwm" -v d="$ticks" -v s="$start_ticks" -v tck="$tck" -v t0="$t0" -v t1="$t1" -v m="$made" -v n="$note" \
    'BEGIN { printf "window (preview job, %s): RSS peak %.1f MB (VmHWM %.1f MB), CPU %.2f%% of one core over %.0f s   targets < 80 MB, < 2%%%s\n", m, p / 1024, h / 1024, 100 * (d - s) / tck / (t1 - t0), t1 - t0, n }'
}

# ---------------------------------------------------------------------------------------------
# The contenders. Each appends "label wall_s peak_kB cpu_s" lines to $TIMES.

# run_job LABEL BIN: the three-mode job of the build in BIN on $S/clip.avi, in $S/LABEL.
run_job() {
  local label=$1 bin=$2 dir=$S/$1
  rm -rf "$dir" "$OUT/cache-$label"
  mkdir -p "$dir"
  ln "$S/clip.avi" "$dir/clip.avi"
  timed "$label" env XDG_CACHE_HOME="$OUT/cache-$label" "$bin/tessavel-cli" \
    --settings "$OUT/bench.ini" --debug --preview --standard --deluxe \
    --author Bench --title Bench "$dir/clip.avi" || { cat "$OUT/last.log"; exit 1; }
  cp "$OUT/last.log" "$S/$label.log"
}

# The bitrates of the default settings: preview total 546 = video 481 + audio 50 + 15,
# standard total 2048 = video 1918 + audio 130; deluxe: -q 0.8 = 224 kbit/s of AAC.
declare -A TOTAL=([preview]=546 [standard]=2048) ABR=([preview]=50 [standard]=130 [deluxe]=224)
declare -A AACOPT=([preview]="-br 51200" [standard]="-br 133120" [deluxe]="-q 0.8")
declare -A FIRST=([preview]=0 [standard]=2 [deluxe]=4) COUNT=([preview]=2 [standard]=2 [deluxe]=1)

# The floor's inputs, made once per clip and untimed: the job's x264 command lines (from the
# first job's DebugInfo.log), the WAV and one YUV4MPEG per size.
prepare_floor() {
  local log mode dim
  log=$(find "$OUT/cache-job" -name DebugInfo.log | head -1)
  mapfile -t X264 < <(grep -a '/x264"' "$log" | tr -d '\r')
  [ ${#X264[@]} -eq 5 ] || { echo "expected 5 x264 runs in $log, found ${#X264[@]}"; exit 1; }
  mkdir -p "$S/floor"
  for mode in preview standard deluxe; do
    DIM[$mode]=$(dims "$S/job/clip_$mode.mp4")
  done
  has floor || return 0
  ffmpeg -v error -y -i "$S/clip.avi" -vn -c:a pcm_s16le "$S/floor/audio.wav"
  for mode in preview standard deluxe; do
    dim=${DIM[$mode]}
    [ -f "$S/floor/$dim.y4m" ] || ffmpeg -v error -y -i "$S/clip.avi" \
      -vf "zscale=w=${dim%x*}:h=${dim#*x}:filter=spline36,format=yuv420p" -r "$FPS" \
      -f yuv4mpegpipe "$S/floor/$dim.y4m"
  done
}

run_floor() {
  local F=$S/floor mode i y4m
  for mode in preview standard deluxe; do
    y4m=$F/${DIM[$mode]}.y4m
    cat "$y4m" >/dev/null  # in the page cache, as the job's source is after its probe
    for ((i = FIRST[$mode]; i < FIRST[$mode] + COUNT[$mode]; i++)); do
      mapfile -d '' -t argv < <(python3 "$OUT/floorcmd.py" "${X264[$i]}" /usr/bin/x264 \
        "$F/stats.log" "$F/video.264" "$y4m")
      timed "floor-$mode-x264" "${argv[@]}"
    done
    # shellcheck disable=SC2086
    timed "floor-$mode-aac" "$BIN/tools/neroAacEnc" -ignorelength ${AACOPT[$mode]} \
      -if "$F/audio.wav" -of "$F/audio.m4a"
    timed "floor-$mode-mux" "$BIN/tools/MP4Box" -add "$F/video.264" -new "$F/$mode.mp4"
    timed "floor-$mode-mux" "$BIN/tools/MP4Box" -add "$F/video.264" -add "$F/audio.m4a" -new "$F/$mode.mp4"
    timed "floor-$mode-mux" "$BIN/tools/MP4Box" -itags 'artist=Bench:name=Bench:tool=Tessavel GUI 3.6' \
      -name '1=Tessavel 3.6' "$F/$mode.mp4"
    rm -f "$F/stats.log"* "$F/video.264" "$F/audio.m4a"
  done
}

run_hb() {
  local mode dim vbr rc
  local X264COMMON="ref=4:trellis=2:b-adapt=2:direct=auto:partitions=all:psy=0:keyint=$((FPS * 10)):min-keyint=$FPS"
  local HBCOMMON=(--crop 0:0:0:0 --non-anamorphic -r "$FPS" --cfr -E av_aac -6 stereo -R 48
    --no-comb-detect --no-deinterlace --no-decomb --no-detelecine --no-hqdn3d --no-nlmeans
    --no-chroma-smooth --no-unsharp --no-lapsharp --no-deblock --no-markers)
  mkdir -p "$S/hb"
  for mode in preview standard deluxe; do
    dim=${DIM[$mode]}
    if [ "$mode" = deluxe ]; then
      rc=(-q 17 -x "$X264COMMON:merange=24:bframes=16:no-fast-pskip=1:rc-lookahead=60:subme=11:colormatrix=bt709:colorprim=bt709:transfer=bt709")
    else
      vbr=$(grep -o -- '--bitrate [0-9]*' <<<"${X264[${FIRST[$mode]}]}" | cut -d' ' -f2)
      rc=(-b "$vbr" -2 --no-turbo --encoder-level 4.1 -x "$X264COMMON:ratetol=100.0:subme=10")
    fi
    rm -f "$S/hb/clip_$mode.mp4"
    timed "hb-$mode" HandBrakeCLI -i "$S/clip.avi" -o "$S/hb/clip_$mode.mp4" -e x264 \
      --encoder-preset medium -w "${dim%x*}" -l "${dim#*x}" "${HBCOMMON[@]}" -B "${ABR[$mode]}" "${rc[@]}"
  done
}

# stats COLUMN_A COLUMN_B: "median (min-max)" over the rounds of $ROUNDS_FILE of the ratio A/B.
stats() {
  awk -v a="$1" -v b="$2" 'NR > 1 { v = $a / $b; for (i = n++; i > 0 && r[i - 1] > v; i--) r[i] = r[i - 1]; r[i] = v }
    END { m = n % 2 ? r[(n - 1) / 2] : (r[n / 2 - 1] + r[n / 2]) / 2
          printf "%.3f (%.3f-%.3f)", m, r[0], r[n - 1] }' "$ROUNDS_FILE"
}
median() { stats "$1" "$2" | cut -d' ' -f1; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "MISSED") }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---------------------------------------------------------------------------------------------
echo "Tessavel job benchmark: build $BUILD${COMPARE:+ against $COMPARE}, $ROUNDS rounds"
echo "clips: ${LENGTHS// /, } s at $FPS fps, sizes $SIZES"
echo "machine: $(nproc) cores, load $(load); work folder $OUT"
printf '' >"$OUT/bench.ini"  # default mode settings

FIRST_CLIP=1
for len in $LENGTHS; do
for size in $SIZES; do
  W=${size%x*}
  H=${size#*x}
  S=$OUT/${size}-${len}s
  make_clip "$W" "$H" "$len" "$S"
  if [ "$WINDOW" = only ]; then
    [ $FIRST_CLIP = 1 ] && measure_window "$S/clip.avi" "$S/window"
    FIRST_CLIP=0
    continue
  fi
  rm -rf "$S/job" "$S/other" "$S/floor" "$S/hb"
  TIMES=$S/times.txt
  ROUNDS_FILE=$S/rounds.txt
  echo
  echo "== $size, $len s, $(du -m "$S/clip.avi" | cut -f1) MB source"
  CONTENDERS=(job floor hb)
  [ -n "$CMP_BIN" ] && CONTENDERS+=(other)
  # shellcheck disable=SC2206
  [ -n "${BENCH_CONTENDERS:-}" ] && CONTENDERS=(${BENCH_CONTENDERS})
  has() { [[ " ${CONTENDERS[*]} " == *" $1 "* ]]; }
  if has other && [ -z "$CMP_BIN" ]; then echo "other needs --compare" >&2; exit 2; fi
  echo "round job_wall job_cpu floor_wall floor_cpu hb_wall hb_cpu other_wall other_cpu" >"$ROUNDS_FILE"
  declare -A DIM=()
  for ((r = 1; r <= ROUNDS; r++)); do
    : >"$TIMES"
    loads=""
    # The order turns by one place each round; the first round starts with the job, whose
    # command lines the floor and HandBrake take.
    n=${#CONTENDERS[@]}
    for ((k = 0; k < n; k++)); do
      c=${CONTENDERS[$(((k + r - 1) % n))]}
      loads+=" $c $(cut -d' ' -f1 /proc/loadavg)"
      case $c in
        job) run_job job "$BIN"; [ $r = 1 ] && prepare_floor ;;
        other) run_job other "$CMP_BIN" ;;
        floor) run_floor ;;
        hb) run_hb ;;
        *) echo "unknown contender $c" >&2; exit 2 ;;
      esac
    done
    row="$r $(sum_times '^job$') $(sum_cpu '^job$') $(sum_times '^floor-') $(sum_cpu '^floor-')"
    row+=" $(sum_times '^hb-') $(sum_cpu '^hb-')"
    if has other; then row+=" $(sum_times '^other$') $(sum_cpu '^other$')"; else row+=" 0 0"; fi
    echo "$row" >>"$ROUNDS_FILE"
    read -r -a fields <<<"$row"
    printf '  round %d: job %s s (CPU %s), floor %s (%s), HandBrake %s (%s)' "${fields[@]:0:7}"
    has other && printf ', other %s (%s)' "$(sum_times '^other$')" "$(sum_cpu '^other$')"
    printf '; load at each start:%s\n' "$loads"
    cp "$TIMES" "$S/times-round$r.txt"
  done

  # Report: every ratio per round, its median and spread.
  echo
  printf '  %-34s %-24s %-24s\n' "median (min-max) over $ROUNDS rounds" "wall" "CPU"
  has floor && printf '  %-34s %-24s %-24s  wall target <= 1.03: %s\n' "job/floor" "$(stats 2 4)" \
    "$(stats 3 5)" "$(verdict "$(median 2 4)" 1.03)"
  has hb && printf '  %-34s %-24s %-24s  wall target <= 0.98: %s; CPU below HandBrake: %s\n' \
    "job/HandBrakeCLI" "$(stats 2 6)" "$(stats 3 7)" "$(verdict "$(median 2 6)" 0.98)" \
    "$(awk -v r="$(median 3 7)" 'BEGIN { print (r < 1 ? "met" : "MISSED") }')"
  # The floor has no decoding, resizing or probing: against HandBrake it is the best the job
  # could do.
  has floor && has hb && printf '  %-34s %-24s %-24s  (the bound of job/HandBrakeCLI)\n' \
    "floor/HandBrakeCLI" "$(stats 4 6)" "$(stats 5 7)"
  has other && printf '  %-34s %-24s %-24s\n' "job/other" "$(stats 2 8)" "$(stats 3 9)"
  echo "  (load now $(load); the wall ratios move with it, the CPU ratios hardly)"
  echo
  if has floor; then
    echo "  the last round's floor, by part (wall s, CPU s, peak MB):"
    for part in x264 aac mux; do
      printf '    %-8s %8s %8s %9s\n' "$part" "$(sum_times "^floor-.*-$part")" "$(sum_cpu "^floor-.*-$part")" "$(max_mem "^floor-.*-$part")"
    done
  fi
  printf '  peak MB: job %s, floor %s, HandBrake %s\n' "$(max_mem '^job$')" "$(max_mem '^floor-')" "$(max_mem '^hb-')"

  echo
  printf '  %-9s %-10s %14s %10s %10s %12s %10s\n' mode size "total kbit/s" target "off" "video kbit/s" "HandBrake"
  for mode in preview standard deluxe; do
    f=$S/job/clip_$mode.mp4
    got=$(kbps "$f")
    vb=$(vkbps "$f")
    hbk=-
    has hb && hbk=$(kbps "$S/hb/clip_$mode.mp4")
    if [ "$mode" = deluxe ]; then
      printf '  %-9s %-10s %14s %10s %10s %12s %10s\n' "$mode" "$(dims "$f")" "$got" "crf 17" "-" "$vb" "$hbk"
    else
      off=$(awk -v g="$got" -v t="${TOTAL[$mode]}" 'BEGIN { printf "%+.1f%%", 100 * (g - t) / t }')
      ok=$(awk -v g="$got" -v t="${TOTAL[$mode]}" 'BEGIN { d = (g - t) / t; if (d < 0) d = -d; print (d <= 0.03 ? "" : " MISSED") }')
      printf '  %-9s %-10s %14s %10s %10s %12s %10s\n' "$mode" "$(dims "$f")" "$got" "${TOTAL[$mode]}" "$off$ok" "$vb" "$hbk"
    fi
  done

  if [ "$MEMORY" = 1 ] && [ $FIRST_CLIP = 1 ]; then
    # One more job, not counted in the ratios: the sampler takes CPU of its own.
    rm -rf "$S/mem" "$OUT/cache-mem" && mkdir -p "$S/mem" && ln "$S/clip.avi" "$S/mem/clip.avi"
    env XDG_CACHE_HOME="$OUT/cache-mem" nice -n 19 "$BIN/tessavel-cli" --settings "$OUT/bench.ini" \
      --preview --standard --deluxe --author Bench --title Bench "$S/mem/clip.avi" >"$S/mem.log" 2>&1 &
    jobpid=$!
    python3 "$OUT/sample.py" "$jobpid" >"$S/job.mem"
    wait "$jobpid" || { echo "job failed:"; cat "$S/mem.log"; exit 1; }
    echo
    echo "  peak memory by process during a job (MB):"
    awk '{ printf "    %-50s %6.1f\n", $1, $2 / 1024 }' "$S/job.mem"
  fi
  rm -rf "$S/floor"/*.y4m "$OUT"/cache-*

  if [ "$WINDOW" = 1 ] && [ $FIRST_CLIP = 1 ]; then
    echo
    measure_window "$S/clip.avi" "$S/window"
  fi
  FIRST_CLIP=0
done
done
