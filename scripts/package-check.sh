#!/usr/bin/env bash
# The package as users get it: builds the .deb (scripts/package.sh), validates it and its
# desktop files, installs it with apt-get, runs the installed tessavel-cli on a clip made by
# ffmpeg (three MP4s checked with ffprobe), starts the installed window under Xvfb, removes the
# package and checks that nothing of it is left. The installed programs run as the ordinary
# user tessavel-test. Needs root. SHOTS=DIR keeps a screenshot of the installed window there.
#
#   scripts/package-check.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
id=org.tessavel.Tessavel

fail() { echo "package check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (it installs and removes the package)"
if dpkg-query -W -f='${Status}' tessavel 2>/dev/null | grep -q "install ok installed"; then
  fail "tessavel is installed already; remove it first"
fi

work=$(mktemp -d /tmp/tessavel-package.XXXXXX)
chmod 0755 "$work"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' tessavel 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y tessavel >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building the package"
deb=$(scripts/package.sh "$build" | tail -1)
echo "$deb"

echo "== validators"
desktop-file-validate packaging/$id.desktop
appstreamcli validate --no-net packaging/$id.metainfo.xml
lintian --fail-on error "$deb"

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install failed"; }
dpkg -L tessavel | sort >"$work/files"
for f in /usr/bin/Tessavel /usr/bin/tessavel-cli \
    /usr/libexec/tessavel/tools/{x264,wavi,libavisynth.so,batch,neroAacEnc,MP4Box} \
    /usr/share/doc/tessavel/Help.chm /usr/share/doc/tessavel/help/index.html \
    /usr/share/applications/$id.desktop /usr/share/metainfo/$id.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/$id.svg /usr/share/icons/hicolor/48x48/apps/$id.png \
    /usr/share/mime/packages/tessavel.xml; do
  [ -e "$f" ] || fail "$f is not installed"
done
[ "$(readlink -f /usr/libexec/tessavel/tools/MediaInfo)" = /usr/bin/mediainfo ] ||
  fail "tools/MediaInfo is not a link to /usr/bin/mediainfo"
# The file manager's view: .avs is our type, and Tessavel opens it and AVI clips.
echo 'v = AviSource("clip.avi")' >"$work/script.avs"
type=$(gio info -a standard::content-type "$work/script.avs")
[[ "$type" == *"text/x-avisynth"* ]] || fail ".avs files are not text/x-avisynth: $type"
for type in text/x-avisynth video/x-msvideo; do
  apps=$(gio mime "$type")
  [[ "$apps" == *"$id.desktop"* ]] || fail "Tessavel is not offered for $type: $apps"
done

echo "== the installed tessavel-cli, as an ordinary user"
clips="$work/clips"
mkdir -p "$clips" "$work/home"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
  -t 2 -c:v mpeg4 -q:v 5 -c:a pcm_s16le "$clips/clip.avi"
chown -R tessavel-test "$clips" "$work/home"
as_user() {
  runuser -u tessavel-test -- env -i PATH=/usr/bin:/bin HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/home" "$@"
}
as_user tessavel-cli --preview --standard --deluxe --author Ann --title Holiday \
  "$clips/clip.avi" >"$work/cli.log" 2>&1 || { cat "$work/cli.log"; fail "tessavel-cli failed"; }
for mode in preview standard deluxe; do
  mp4="$clips/clip_$mode.mp4"
  [ -s "$mp4" ] || fail "$mp4 was not made"
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$mp4" | sort | tr '\n' ' ')
  [ "$streams" = "aac h264 " ] || fail "$mp4 holds '$streams', not h264 and aac"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$mp4")
  awk -v d="$duration" 'BEGIN { exit !(d > 1.8 && d < 2.3) }' || fail "$mp4 lasts $duration s"
  echo "$mp4: $streams${duration}s"
done
# Nothing was written into the system's folders.
[ ! -e /usr/bin/tools ] && [ ! -e /usr/bin/Tessavel.ini ] ||
  fail "the installed program wrote beside itself"

echo "== the installed window under Xvfb, as an ordinary user"
display=""
for n in $(seq 150 199); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  kill "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
done
[ -n "$display" ] || fail "no Xvfb display"
as_user DISPLAY="$display" Tessavel "$clips/clip.avi" >"$work/window.log" 2>&1 &
window_pid=$!
wid=""
for _ in $(seq 100); do
  wid=$(DISPLAY="$display" xdotool search --onlyvisible --name "Tessavel GUI" 2>/dev/null | head -1) || true
  [ -n "$wid" ] && break
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$wid" ] || { cat "$work/window.log"; fail "the installed window did not open"; }
title=$(DISPLAY="$display" xprop -id "$wid" _NET_WM_NAME)
echo "window: $title"
case "$title" in *'"Tessavel GUI 3.6"'*) ;; *) fail "unexpected title $title" ;; esac
if [ -n "${SHOTS:-}" ]; then
  mkdir -p "$SHOTS"
  sleep 0.5
  DISPLAY="$display" import -window root "$SHOTS/installed-window.png"
fi
kill "$window_pid"
wait "$window_pid" 2>/dev/null || true
kill "$xvfb_pid"; xvfb_pid=""

echo "== remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y tessavel >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove failed"; }
status=$(dpkg-query -W -f='${Status}' tessavel 2>/dev/null || true)
case "$status" in "" | *not-installed) ;; *) fail "after remove the package is '$status'" ;; esac
left=""
while read -r f; do
  [ -d "$f" ] && [ ! -L "$f" ] && continue  # folders shared with other packages
  [ -e "$f" ] || [ -L "$f" ] && left+="$f "
done <"$work/files"
for d in /usr/libexec/tessavel /usr/share/doc/tessavel /usr/share/mime/text/x-avisynth.xml; do
  [ -e "$d" ] && left+="$d "
done
[ -z "$left" ] || fail "left behind: $left"
echo "package check: passed"
