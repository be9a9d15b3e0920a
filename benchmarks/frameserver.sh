#!/usr/bin/env bash
# Frame server speed and tools/x264 memory.
#
# On a 1920x1080 and a 640x480 clip (FRAMES frames each, mpeg4 in AVI): frames per second of our
# path (decode + Spline64Resize to 848 wide + YUV4MPEG2 to a pipe, by avs2y4m, which serves
# exactly as tools/x264 does) against ffmpeg's (decode + zscale to the same size + yuv4mpegpipe),
# each run three times in turn, best kept (every round's time is printed too, to show the noise),
# with the CPU time (user + system) of each, best of three; then the peak resident memory of the
# tools/x264 process itself (not the encoder it feeds) while it encodes the 1080p clip.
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

# Peak memory of the tools/x264 process alone: its VmHWM, read until it ends.
"$BUILD/bin/tools/x264" --preset ultrafast --quiet -o "$WORK/out.264" "$WORK/1920x1080.avs" 2>/dev/null &
pid=$!
peak=0
while kill -0 "$pid" 2>/dev/null; do
  v=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$v" ] && [ "$v" -gt "$peak" ] && peak=$v
  sleep 0.05
done
wait "$pid"
echo "tools/x264 (1080p, own process) peak resident memory: $((peak / 1024)) MB"
