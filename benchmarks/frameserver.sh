#!/usr/bin/env bash
# Frame server speed and memory.
#
# On a 1920x1080 and a 640x480 clip (FRAMES frames each, mpeg4 in AVI): frames per second of our
# path (decode + Spline64Resize to 848 wide + YUV4MPEG2 to a pipe, by avs2y4m, which serves the
# frames that x264 reads through libavisynth.so) against ffmpeg's (decode + zscale to the same
# size + yuv4mpegpipe), each run three times in turn, best kept (every round's time is printed
# too, to show the noise), with the CPU time (user + system) of each, best of three; then the
# peak resident memory of an encode of the 1080p script through tools/x264 (x264 with the frame
# server in its process, and the front) against x264 reading the same frames from a ready
# YUV4MPEG2 file: the difference is what the frame server holds.
#
# Debian 12's ffmpeg 5.1 zscale has no spline64 (its kernels end at spline36 and lanczos), so
# ffmpeg runs with filter=spline36, a slightly cheaper kernel.
#
# usage: benchmarks/frameserver.sh [BUILD_DIR] [FRAMES]   (default build-bench, 300)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench}
FRAMES=${2:-300}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTESSAVEL_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target avs2y4m x264 -j"$(nproc)" >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

best() { sort -n | head -1; }

measure() {  # name w h dstW dstH
  local name=$1 w=$2 h=$3 dw=$4 dh=$5 clip="$WORK/$1.avi"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=${w}x${h}:rate=25" -frames:v "$FRAMES" \
    -c:v mpeg4 -q:v 3 "$clip"
  printf 'v = AviSource("%s")\r\nv = v.AssumeFPS(25.000)\r\nv\r\nv.Spline64Resize(%d,%d)\r\n' \
    "$clip" "$dw" "$dh" > "$WORK/$name.avs"
  # Rounds alternate between the two programs, so that a load from elsewhere hits both alike.
  local ours=() theirs=()
  for _ in 1 2 3; do
    ours+=("$( { /usr/bin/time -f '%e %U %S' "$BUILD/bin/avs2y4m" "$WORK/$name.avs" | cat > /dev/null; } 2>&1 )")
    theirs+=("$( { /usr/bin/time -f '%e %U %S' ffmpeg -v error -threads 0 -i "$clip" \
      -vf "zscale=$dw:$dh:filter=spline36" -f yuv4mpegpipe -pix_fmt yuv420p - | cat > /dev/null; } 2>&1 )")
  done
  # Best wall time and best CPU time (user + system) of each program's three rounds.
  local t1 t2 c1 c2
  t1=$(printf '%s\n' "${ours[@]}" | awk '{print $1}' | best)
  t2=$(printf '%s\n' "${theirs[@]}" | awk '{print $1}' | best)
  c1=$(printf '%s\n' "${ours[@]}" | awk '{print $2 + $3}' | best)
  c2=$(printf '%s\n' "${theirs[@]}" | awk '{print $2 + $3}' | best)
  awk -v n="$name" -v f="$FRAMES" -v a="$t1" -v b="$t2" -v ca="$c1" -v cb="$c2" -v d="${dw}x${dh}" 'BEGIN {
    printf "%-10s -> %-9s  frame server %7.1f fps   ffmpeg %7.1f fps   ratio %.2f   CPU time %.2f s vs %.2f s (%.2f)\n",
           n, d, f / a, f / b, (f / a) / (f / b), ca, cb, ca / cb }'
  printf '             walls (s): ours %s | ffmpeg %s\n' \
    "$(printf '%s\n' "${ours[@]}" | awk '{printf " %s", $1}')" \
    "$(printf '%s\n' "${theirs[@]}" | awk '{printf " %s", $1}')"
}

echo "frames per clip: $FRAMES, cores: $(nproc)"
measure 1920x1080 1920 1080 848 480
measure 640x480 640 480 848 636

# Peak memory of the largest process of each encode (GNU time's %M covers waited-for children).
"$BUILD/bin/avs2y4m" "$WORK/1920x1080.avs" > "$WORK/1920x1080.y4m"
peak() {  # X264 INPUT
  /usr/bin/time -f '%M' "$1" --preset ultrafast --quiet -o "$WORK/out.264" "$2" 2>&1 >/dev/null |
    tail -1
}
with=$(peak "$BUILD/bin/tools/x264" "$WORK/1920x1080.avs")
without=$(peak /usr/bin/x264 "$WORK/1920x1080.y4m")
echo "x264 on the 1080p script (frame server inside): peak resident memory $((with / 1024)) MB;" \
  "on ready YUV4MPEG2: $((without / 1024)) MB; the frame server's share: $(((with - without) / 1024)) MB"
