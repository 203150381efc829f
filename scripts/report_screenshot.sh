#!/usr/bin/env bash
# Records a short run of real UDP through the DLL under a scenario (a rate step at an outbound
# cap with a small queue, latency, loss both ways, an outage), turns the recording into a report
# page with `tarvelo-ctl report`, and saves a picture of the page as docs/report-page.png.
# Not part of `scripts/dev.sh test`: it needs Debian's chromium (headless) and imagemagick,
# installed here when missing. The recording and the page stay in build/report-shot/.
#   scripts/report_screenshot.sh [OUTPUT.png]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=${1:-docs/report-page.png}
export WINEPREFIX="${WINEPREFIX:-$root/build/wine}"
export WINEDEBUG=-all
size=${TARVELO_SHOT_SIZE:-1900x1560}
port=47131  # not the demo's, so that a demo run beside this one does not receive its traffic

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
command -v chromium >/dev/null || missing+=(chromium)
[ -x /usr/bin/import ] || missing+=(imagemagick)
if [ ${#missing[@]} -gt 0 ]; then
  echo "report_screenshot: installing ${missing[*]}"
  as_root apt-get update -q >/dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "${TARVELO_SHOT_NO_BUILD:-}" != 1 ]; then
  scripts/dev.sh setup >/dev/null
  scripts/dev.sh build >/dev/null
fi
bin="$root/build/win64/bin"
[ -f "$bin/tarvelo-ctl.exe" ] && [ -f "$bin/tarvelo-demo-peer.exe" ]
wineserver -p60 >/dev/null 2>&1 || true

work="$root/build/report-shot"
rm -rf "$work"
mkdir -p "$work"
peers=()
cleanup() {
  for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# 200 datagrams of 200 bytes a second (320 kbit/s) from the sender: from 3 s a 160 kbit/s cap
# halves what leaves and the intake's wait grows until 4.5 s; then loss, inbound latency (a
# ramp) and loss, and an outage both ways.
cat >"$work/scenario.txt" <<'EOF'
0s     conditions --latency 40
3s     conditions --latency 40 --up 160
4500ms conditions --latency 80 --loss 10
7s     ramp in-latency 0 100 over 2s every 500ms
9s     conditions --latency 20 --in-latency 60 --in-loss 10
12s    outage 1500ms
15s    stop
EOF
win() { winepath -w "$1" 2>/dev/null; }

wine "$bin/tarvelo-demo-peer.exe" receive $port 22000 "$(win "$work/arrivals.txt")" >"$work/receiver.log" 2>&1 </dev/null &
peers+=($!)
sleep 1
wine "$bin/tarvelo-demo-peer.exe" send $port 20000 200 200 >"$work/sender.log" 2>&1 </dev/null &
peers+=($!)
sleep 1
wine "$bin/tarvelo-ctl.exe" --scenario "$(win "$work/scenario.txt")" --record "$(win "$work/run.jsonl")" \
  >"$work/ctl.log" 2>&1 </dev/null
wine "$bin/tarvelo-ctl.exe" report "$(win "$work/run.jsonl")" -o "$(win "$work/report.html")"
for pid in "${peers[@]}"; do wait "$pid" 2>/dev/null || true; done
peers=()

mkdir -p "$(dirname "$out")"
# The page as a browser draws it: its header and both processes' plots, two plots a row.
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size="${size/x/,}" \
  --screenshot="$work/page.png" "file://$work/report.html" >/dev/null 2>&1
# In few colours: small enough to keep in the repository.
convert "$work/page.png" -colors 64 -strip "PNG8:$out"
echo "report_screenshot: saved $out ($(stat -c %s "$out") bytes)"
