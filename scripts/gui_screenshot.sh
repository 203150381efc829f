#!/usr/bin/env bash
# Renders tarvelo-gui with a few live stand-in providers under a virtual X display and saves
# docs/tarvelo-gui.png. Not part of `scripts/dev.sh test`: it needs Debian's xvfb and
# imagemagick (installed here when missing) and a Wine prefix of its own that draws through
# X11 (the test prefix uses the null graphics driver, which draws nothing).
#   scripts/gui_screenshot.sh [OUTPUT.png] [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=${1:-docs/tarvelo-gui.png}
seconds=${2:-24}
export WINEPREFIX="$root/build/wine-x11"
export WINEDEBUG=-all
export WINEARCH=win32
display=:87
size=${TARVELO_SHOT_SIZE:-1200x730}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
[ -x /usr/bin/Xvfb ] || missing+=(xvfb)
[ -x /usr/bin/import ] || missing+=(imagemagick)
if [ ${#missing[@]} -gt 0 ]; then
  echo "gui_screenshot: installing ${missing[*]}"
  as_root apt-get update -q >/dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
scripts/dev.sh build >/dev/null
bin="$root/build/win32/bin"
[ -f "$bin/tarvelo-gui.exe" ] && [ -f "$bin/gui_screenshot_providers.exe" ]

Xvfb "$display" -screen 0 2100x1400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
sleep 1
if [ ! -f "$WINEPREFIX/.tarvelo-x11-ready" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 || true
  touch "$WINEPREFIX/.tarvelo-x11-ready"
fi
wineserver -p60 >/dev/null 2>&1 || true
wine wineboot >/dev/null 2>&1 </dev/null || true

# Wine's virtual desktop gives the window a frame and a title bar, which X alone would not.
# Both programs join the same one by its name; the state file is the prefix's own, and is
# removed first so that the picture shows the window at its default place and size.
rm -f "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Tarvelo/tarvelo-gui.txt
wine explorer /desktop=Tarvelo,$size "$bin/tarvelo-gui.exe" >/dev/null 2>&1 </dev/null &
sleep 3
wine explorer /desktop=Tarvelo,$size "$bin/gui_screenshot_providers.exe" "$seconds" >/dev/null 2>&1 </dev/null &
helper=$!
sleep $((seconds - 3))
mkdir -p "$(dirname "$out")"
shot=$(mktemp --suffix=.png)
import -display "$display" -window root "$shot"
# Only the virtual desktop, in few colours: small enough to keep in the repository.
convert "$shot" -crop "$size+0+0" +repage -colors 64 -strip "PNG8:$out"
rm -f "$shot"
wait "$helper" 2>/dev/null || true
echo "gui_screenshot: saved $out ($(stat -c %s "$out") bytes)"
