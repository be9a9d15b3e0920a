#!/usr/bin/env bash
# The frame cache of two-pass encodes: a mode's two x264 passes with and without it.
#
#   benchmarks/framecache.sh WITHOUT_BUILD WITH_BUILD [MODE]
#
# WITHOUT_BUILD and WITH_BUILD are Release build folders of a tree without the cache and of one
# with it (each with bin/tools/x264 built). MODE is standard (default) or preview: the job's
# script for that mode's default width and its two x264 command lines (VideoCommand: the generic
# options, --keyint 250 --min-keyint 25 for 25 fps, the default bitrate, --stats and --pass), on
# a 30 s 1280x720 25 fps clip (a slow pan and zoom over a photograph as benchmarks/job.sh makes
# it, or without the photograph ffmpeg's testsrc2 with a light grain; MPEG-4 at high quality in
# an AVI). Rounds alternate between the two builds (ROUNDS, default
# 3; 0 skips them); each round runs pass 1 then pass 2 at nice 19, as the job does, and notes wall and CPU time
# (user + system of the front and the encoder) of each pass. Prints every round, then the median
# and spread (min-max) of each figure, the ratio of the medians, the cache's size and the load.
# BENCH_DIR=DIR keeps the clip there for later runs.
set -euo pipefail

WITHOUT=$(cd "$1" && pwd)
WITH=$(cd "$2" && pwd)
MODE=${3:-standard}
ROUNDS=${ROUNDS:-3}
SECONDS_LONG=30
FPS=25

OUT=${BENCH_DIR:-$(mktemp -d /tmp/tessavel-framecache-XXXXXX)}
mkdir -p "$OUT"
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$OUT"' EXIT

CLIP=$OUT/clip.avi
if [ ! -f "$CLIP" ]; then
  # A photograph when the desktop backgrounds are installed, as benchmarks/job.sh uses; else
  # ffmpeg's moving test picture with a light grain, as a camera gives.
  PHOTO=/usr/share/backgrounds/mate/nature/Dune.jpg
  [ -f "$PHOTO" ] || PHOTO=$(find /usr/share/backgrounds -name '*.jpg' 2>/dev/null | head -1 || true)
  frames=$((SECONDS_LONG * FPS))
  if [ -n "$PHOTO" ]; then
    ffmpeg -v error -y -loop 1 -framerate "$FPS" -i "$PHOTO" \
      -filter_complex "[0:v]scale=$((1280 * 4)):-2,zoompan=z='1.0+0.25*on/$frames':x='(iw-iw/zoom)*on/$frames':y='(ih-ih/zoom)/2':d=1:s=1280x720:fps=$FPS,format=yuv420p[v]" \
      -map "[v]" -frames:v "$frames" -c:v mpeg4 -q:v 2 "$CLIP"
  else
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=$FPS,noise=alls=4:allf=t" \
      -frames:v "$frames" -c:v mpeg4 -q:v 2 "$CLIP"
  fi
fi

# The job's script (FillWM) and options (VideoCommand) for the mode's defaults.
case "$MODE" in
  standard)
    WIDTH_LINES='NewW=768\r\nNewW=(NewW>v.Width)?v.Width:NewW\r\nNewH=NewW*v.Height/v.Width\r\nNewW=(NewW==853)?852:NewW\r\nNewH=(NewH==479)?480:NewH\r\nCW=(NewW%%4)\r\nCH=(NewH%%2)\r\ng = v.Spline64Resize(NewW-CW,NewH-CH)\r\ng\r\n'
    BITRATE=1918 ;;
  preview)
    WIDTH_LINES='NewW=480\r\nNewW=(NewW>v.Width)?v.Width:NewW\r\nNewH=NewW*v.Height/v.Width\r\nCW=(NewW%%4)\r\nCH=(NewH%%2)\r\nv.Spline64Resize(NewW-CW,NewH-CH)\r\n'
    BITRATE=481 ;;
  *) echo "MODE is standard or preview" >&2; exit 2 ;;
esac
mkdir -p "$OUT/temp"
printf "v = AviSource(\"%s\")\r\nv = v.AssumeFPS(25.000)\r\nv\r\n$WIDTH_LINES" "$CLIP" >"$OUT/temp/Vid.avs"
OPTS=(--slow-firstpass --ref 4 --trellis 2 --b-adapt 2 --direct auto --partitions all --no-psy
  --keyint 250 --min-keyint 25 --ratetol 100.0 --level 4.1 --subme 10 --bitrate "$BITRATE"
  --stats "$OUT/temp/stats.log")

TIMES=$OUT/times.txt
: >"$TIMES"
run_pass() {  # run_pass LABEL BUILD PASS
  /usr/bin/time -f "%e %U %S" -o "$OUT/t.tmp" nice -n 19 "$2/bin/tools/x264" "${OPTS[@]}" \
    --pass "$3" -o "$OUT/temp/video.264" "$OUT/temp/Vid.avs" >"$OUT/last.log" 2>&1 || {
    echo "FAILED: $1 pass $3" >&2; tail -5 "$OUT/last.log" >&2; exit 1; }
  echo "$1 $3 $(awk '{ print $1, $2 + $3 }' "$OUT/t.tmp")" >>"$TIMES"
}
CACHE_BYTES=0
for round in $(seq "$ROUNDS"); do
  for variant in without with; do
    build=$WITHOUT
    [ "$variant" = with ] && build=$WITH
    rm -f "$OUT"/temp/stats.log*
    run_pass "$variant" "$build" 1
    if [ -f "$OUT/temp/stats.log.frames" ]; then
      CACHE_BYTES=$(stat -c %s "$OUT/temp/stats.log.frames")
    fi
    run_pass "$variant" "$build" 2
    md5sum "$OUT/temp/video.264" | awk -v v="$variant" -v r="$round" '{ print "round " r " " v " stream md5 " $1 }'
  done
  echo "round $round: $(uptime | sed 's/.*load average/load average/')"
done
rm -f "$OUT"/temp/stats.log*

if [ "$ROUNDS" -gt 0 ]; then
echo "mode $MODE, $ROUNDS rounds; wall and CPU seconds (user + system) per pass:"
awk '{ printf "  %-8s pass %s  wall %7.2f  cpu %7.2f\n", $1, $2, $3, $4 }' "$TIMES"
python3 - "$TIMES" "$CACHE_BYTES" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def figures(variant, pass_, col):
    vals = [float(r[col]) for r in rows if r[0] == variant and (pass_ == "both" or r[1] == pass_)]
    if pass_ == "both":  # per round: pass 1 + pass 2
        vals = [vals[i] + vals[i + 1] for i in range(0, len(vals), 2)]
    return vals
for pass_ in ("1", "2", "both"):
    for col, name in ((2, "wall"), (3, "cpu")):
        a, b = figures("without", pass_, col), figures("with", pass_, col)
        ma, mb = statistics.median(a), statistics.median(b)
        print(f"pass {pass_:4} {name}: without {ma:7.2f} s ({min(a):.2f}-{max(a):.2f})   "
              f"with {mb:7.2f} s ({min(b):.2f}-{max(b):.2f})   with/without {mb / ma:.3f}")
print(f"cache file: {int(sys.argv[2]) / 2**20:.1f} MiB")
EOF
fi

# The frame server alone (avs2y4m of WITH_BUILD, when built, serving the same script to a pipe):
# decoding and resizing as without the cache, the same while writing the cache (pass 1), and
# reading the cache instead (pass 2). FS_ROUNDS rounds (default 5), interleaved.
if [ -x "$WITH/bin/avs2y4m" ]; then
  FS=$OUT/serve.txt
  : >"$FS"
  serve() {  # serve LABEL PASS (0: no cache)
    if [ "$2" = 0 ]; then
      /usr/bin/time -f "%e %U %S" -o "$OUT/t.tmp" nice -n 19 "$WITH/bin/avs2y4m" "$OUT/temp/Vid.avs" | cat >/dev/null
    else
      TESSAVEL_FRAME_CACHE=$OUT/temp/serve.frames TESSAVEL_FRAME_CACHE_PASS=$2 \
        /usr/bin/time -f "%e %U %S" -o "$OUT/t.tmp" nice -n 19 "$WITH/bin/avs2y4m" "$OUT/temp/Vid.avs" | cat >/dev/null
    fi
    echo "$1 $(awk '{ print $1, $2 + $3 }' "$OUT/t.tmp")" >>"$FS"
  }
  for _ in $(seq "${FS_ROUNDS:-5}"); do
    rm -f "$OUT/temp/serve.frames"
    serve decode 0
    serve decode+write 1
    serve read 2
  done
  rm -f "$OUT/temp/serve.frames"
  echo "frame server alone (avs2y4m to a pipe), median wall and CPU seconds (min-max):"
  python3 - "$FS" <<'EOF2'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
for label in ("decode", "decode+write", "read"):
    w = [float(r[1]) for r in rows if r[0] == label]
    c = [float(r[2]) for r in rows if r[0] == label]
    print(f"  {label:13} wall {statistics.median(w):6.2f} ({min(w):.2f}-{max(w):.2f})   "
          f"cpu {statistics.median(c):6.2f} ({min(c):.2f}-{max(c):.2f})")
EOF2
fi
uptime
