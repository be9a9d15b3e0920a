#!/usr/bin/env bash
# Speed and memory of our MP4Box and neroAacEnc against ffmpeg doing the same work.
#
#   benchmarks/mux.sh [TOOLS_DIR] [MINUTES]
#
# TOOLS_DIR is a build's bin/tools (default: build/bin/tools); MINUTES the clip length
# (default 10). Makes a 1080p x264 stream with B-frames (ultrafast, low bitrate) from ffmpeg's
# testsrc and a stereo WAV, then prints:
#   - muxing the stream and its AAC: our MP4Box against `ffmpeg -c copy` (target <= 1.5x),
#   - MP4Box's peak memory for the full clip and for one minute (target < 50 MB, flat),
#   - the tagging run (a rewritten copy with the index at the front),
#   - AAC encoding: our neroAacEnc against `ffmpeg -c:a aac` on the same WAV (target within 10%).
# Set TESSAVEL_BENCH_DIR to keep the generated streams there and reuse them in later runs.
# Times are the best of three runs taken alternately, as the machines are shared.
set -euo pipefail
cd "$(dirname "$0")/.."
TOOLS=$(realpath "${1:-build/bin/tools}")
MINUTES=${2:-10}
# TESSAVEL_BENCH_DIR keeps the generated streams for another run (they take minutes to make).
if [ -n "${TESSAVEL_BENCH_DIR:-}" ]; then
  WORK=$TESSAVEL_BENCH_DIR
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d /tmp/tessavel-bench-XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
fi
MP4BOX=$TOOLS/MP4Box
NERO=$TOOLS/neroAacEnc
for t in "$MP4BOX" "$NERO"; do
  [ -x "$t" ] || { echo "missing $t (build the MP4Box and neroAacEnc targets)" >&2; exit 1; }
done
SECONDS_LONG=$((MINUTES * 60))

# Prints "seconds peak_kB" of one command.
measure() {
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" || {
    cat "$WORK/err" >&2
    exit 1
  }
  cat "$WORK/time"
}
# Best time and the peak memory of three runs of each of two commands, alternately.
# Usage: compare LABEL_A "cmd a" LABEL_B "cmd b"
compare() {
  local la=$1 ca=$2 lb=$3 cb=$4 ta=999999 tb=999999 ma=0 mb=0 t m
  for _ in 1 2 3; do
    read -r t m < <(measure bash -c "$ca")
    ta=$(echo "$t $ta" | awk '{print ($1 < $2) ? $1 : $2}'); ma=$((m > ma ? m : ma))
    read -r t m < <(measure bash -c "$cb")
    tb=$(echo "$t $tb" | awk '{print ($1 < $2) ? $1 : $2}'); mb=$((m > mb ? m : mb))
  done
  printf '  %-22s %8.2f s  %7.1f MB peak\n' "$la" "$ta" "$(echo "$ma" | awk '{print $1/1024}')"
  printf '  %-22s %8.2f s  %7.1f MB peak\n' "$lb" "$tb" "$(echo "$mb" | awk '{print $1/1024}')"
  printf '  ratio %s / %s: %.2f\n' "$la" "$lb" "$(echo "$ta $tb" | awk '{print ($2 > 0) ? $1/$2 : 0}')"
}

make_video() {  # seconds output
  ffmpeg -v error -f lavfi -i "testsrc=size=1920x1080:rate=25" -t "$1" -pix_fmt yuv420p \
    -f yuv4mpegpipe - |
    x264 --quiet --preset ultrafast --bframes 3 --b-pyramid normal --bitrate 800 \
      --demuxer y4m -o "$2" - 2>/dev/null
}

echo "Making a ${MINUTES}-minute 1080p x264 stream with B-frames and a stereo WAV in $WORK ..."
[ -s "$WORK/long.264" ] || make_video "$SECONDS_LONG" "$WORK/long.264"
[ -s "$WORK/short.264" ] || make_video 60 "$WORK/short.264"
[ -s "$WORK/sound.wav" ] || ffmpeg -v error -f lavfi -i "anoisesrc=color=pink:sample_rate=48000:amplitude=0.3" \
  -f lavfi -i "sine=f=440:sample_rate=48000" -filter_complex "amerge=inputs=2" \
  -t "$SECONDS_LONG" -c:a pcm_s16le "$WORK/sound.wav"
"$NERO" -ignorelength -br 133120 -if "$WORK/sound.wav" -of "$WORK/sound.m4a"
ffmpeg -v error -y -i "$WORK/sound.m4a" -t 60 -c copy "$WORK/short.m4a"
printf 'video: %s MB, %s frames; audio: %s MB\n' \
  "$(du -m "$WORK/long.264" | cut -f1)" \
  "$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$WORK/long.264")" \
  "$(du -m "$WORK/sound.m4a" | cut -f1)"

echo
echo "Muxing video + AAC (${MINUTES} min):"
compare "MP4Box" "'$MP4BOX' -add '$WORK/long.264' -add '$WORK/sound.m4a' -new '$WORK/ours.mp4'" \
  "ffmpeg -c copy" "ffmpeg -v error -y -i '$WORK/long.264' -i '$WORK/sound.m4a' -map 0 -map 1 -c copy '$WORK/ffmpeg.mp4'"

echo
echo "MP4Box peak memory by length:"
read -r t m1 < <(measure "$MP4BOX" -add "$WORK/short.264" -add "$WORK/short.m4a" -new "$WORK/s.mp4")
read -r t m10 < <(measure "$MP4BOX" -add "$WORK/long.264" -add "$WORK/sound.m4a" -new "$WORK/ours.mp4")
printf '  1 min: %.1f MB   %s min: %.1f MB\n' "$(echo "$m1" | awk '{print $1/1024}')" "$MINUTES" \
  "$(echo "$m10" | awk '{print $1/1024}')"

echo
echo "Tagging run (rewrites the file with its index at the front):"
read -r t m < <(measure "$MP4BOX" -itags "artist=Bench:name=Mark:tool=Tessavel GUI 3.6_deluxe" \
  -name "1=Tessavel 3.6" "$WORK/ours.mp4")
printf '  %.2f s  %.1f MB peak\n' "$t" "$(echo "$m" | awk '{print $1/1024}')"

echo
echo "AAC encoding of the ${MINUTES}-minute WAV at 133120 bit/s:"
compare "neroAacEnc" "'$NERO' -ignorelength -br 133120 -if - -of '$WORK/n.m4a' < '$WORK/sound.wav'" \
  "ffmpeg -c:a aac" "ffmpeg -v error -y -i '$WORK/sound.wav' -c:a aac -b:a 133120 '$WORK/f.m4a'"
