#!/usr/bin/env bash
# Developer entry point: setup, build, test, bench, fuzz, demo.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

export WINEPREFIX="${WINEPREFIX:-$root/build/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# One 64-bit prefix runs the programs of both widths (the 32-bit ones under WoW64).
export WINEARCH=win64
wine_presets="win32 win64"
# JOBS=N caps the parallel build and test jobs (a machine shared with other builds).
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages the project needs, each with a file that proves it is there.
need_packages() {
  local missing=()
  local pair
  for pair in \
    "cmake:/usr/bin/cmake" \
    "g++:/usr/bin/g++" \
    "g++-mingw-w64-i686:/usr/bin/i686-w64-mingw32-g++-posix" \
    "binutils-mingw-w64-i686:/usr/bin/i686-w64-mingw32-objdump" \
    "g++-mingw-w64-x86-64-posix:/usr/bin/x86_64-w64-mingw32-g++-posix" \
    "binutils-mingw-w64-x86-64:/usr/bin/x86_64-w64-mingw32-objdump" \
    "googletest:/usr/src/googletest/CMakeLists.txt" \
    "libbenchmark-dev:/usr/include/benchmark/benchmark.h" \
    "nlohmann-json3-dev:/usr/include/nlohmann/json.hpp" \
    "clang:/usr/bin/clang++" \
    "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a" \
    "tshark:/usr/bin/tshark" \
    "wine:/usr/bin/wine" \
    "wine64:/usr/lib/wine/wine64" \
    "wine32:i386:/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll"; do
    local pkg=${pair%:*} file=${pair##*:}
    [ -e "$file" ] || missing+=("$pkg")
  done
  printf '%s\n' "${missing[@]}"
}

cmd_setup() {
  local missing
  missing=$(need_packages)
  if [ -n "$missing" ]; then
    # A password prompt must not hide behind the progress line.
    if [ "$(id -u)" -ne 0 ]; then sudo -v; fi
    if echo "$missing" | grep -q ':i386'; then
      dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
    fi
    run_step "setup: package lists" as_root apt-get update -q
    # shellcheck disable=SC2086
    run_step "setup: installing $(echo $missing)" \
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
    missing=$(need_packages)
    if [ -n "$missing" ]; then
      echo "setup: still missing after install: $(echo $missing) (log: $log)" >&2
      exit 1
    fi
  fi
  local marker="$WINEPREFIX/.tarvelo-ready"
  if [ ! -f "$marker" ] || [ "$(cat "$marker")" != "$WINEARCH" ]; then
    run_step "setup: Wine prefix" setup_wine_prefix
  fi
}

# A 64-bit prefix whose graphics driver is "null", so windows work without an X display. The
# marker names the prefix's arch: a prefix made 32-bit before is made again (the arch of a
# prefix is fixed when it is made), but only the project's own; another one is left alone.
setup_wine_prefix() {
  local marker="$WINEPREFIX/.tarvelo-ready"
  if [ -f "$marker" ] && [ "$(cat "$marker")" = "$WINEARCH" ]; then return 0; fi
  if [ -e "$WINEPREFIX/system.reg" ] && ! grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg"; then
    if [ "$WINEPREFIX" != "$root/build/wine" ]; then
      echo "setup: $WINEPREFIX is not a $WINEARCH prefix; remove it or point WINEPREFIX elsewhere" >&2
      exit 1
    fi
    echo "setup: remaking the Wine prefix as $WINEARCH"
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
  mkdir -p "$WINEPREFIX"
  wineboot -i 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  echo "$WINEARCH" >"$marker"
}

# Setup and build write their output to one log, started afresh by each command; what shows is
# a line per step (on a terminal, one line that follows the step in place), and a failure.
log="$root/build/build.log"

start_log() {
  mkdir -p "$(dirname "$log")"
  : >"$log"
}

# Progress drawn in place only on a terminal outside CI; a CI log gets one line per step.
live_progress() { [ -t 1 ] && [ "${CI:-}" != true ]; }

# The step's lines as they come, each drawn over the last, cut to the terminal's width.
follow_progress() {
  local name=$1 line width
  width=$(tput cols 2>/dev/null || echo 80)
  while IFS= read -r line; do
    line="$name: $line"
    printf '\r\033[K%s' "${line:0:width-1}"
  done
  printf '\r\033[K'
}

# Runs one command as a step, its output into the log. On failure the step's own output is
# printed without the build's progress lines, so the compiler's errors show whole.
run_step() {
  local name=$1
  shift
  local from started=$SECONDS status_file rc
  from=$(($(wc -l <"$log") + 2))
  echo "== $name" >>"$log"
  status_file=$(mktemp)
  if live_progress; then
    # Set -e holds inside the step; its status is passed out through the file.
    (set +e; (set -e; "$@"); echo $? >"$status_file") 2>&1 | tee -a "$log" | follow_progress "$name" || true
  else
    (set +e; (set -e; "$@"); echo $? >"$status_file") >>"$log" 2>&1
  fi
  rc=$(cat "$status_file")
  rm -f "$status_file"
  if [ "${rc:-1}" -ne 0 ]; then
    {
      echo "$name: failed (status ${rc:-unknown}); its output without progress lines:"
      tail -n "+$from" "$log" | grep -vE \
        '^\[ *[0-9]+%\] (Building|Linking|Built target|Generating)|^Scanning dependencies|^Consolidate compiler|^-- ' |
        head -n 400 || true
      echo "(the whole log: $log)"
    } >&2
    exit 1
  fi
  live_progress || echo "$name: done in $((SECONDS - started)) s"
}

configure() {
  local preset=$1
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    run_step "configure $preset" cmake --preset "$preset"
  fi
}

# Builds the given targets of a preset, or all of it.
build_preset() {
  local preset=$1
  shift
  configure "$preset"
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  run_step "build $preset" cmake --build --preset "$preset" -j "$jobs" "${targets[@]}" -- --no-print-directory
}

cmd_build() {
  local preset started=$SECONDS
  for preset in native $wine_presets; do build_preset "$preset"; done
  echo "built native $wine_presets in $(elapsed $started) (log: $log)"
}

elapsed() {
  local seconds=$((SECONDS - $1))
  if [ $seconds -ge 60 ]; then echo "$((seconds / 60)) min $((seconds % 60)) s"; else echo "$seconds s"; fi
}

wineserver_up() {
  # One persistent wineserver for the whole run: a cold start per test costs seconds.
  wineserver -p600 >/dev/null 2>&1 || true
  # Start Wine's own services now, detached from any test's output: started by a test they
  # would inherit its pipes and keep ctest waiting for them to close.
  wine wineboot >/dev/null 2>&1 </dev/null || true
  # Under CI nothing may outlive the run; a developer's server lingers for the next one.
  if [ "${CI:-}" = true ]; then trap 'wineserver -k >/dev/null 2>&1 || true' EXIT; fi
}

cmd_test() {
  if [ "${1:-}" = "--busy" ]; then
    # The same run with every core kept busy by a CPU-burning loop of another process.
    start_log
    cmd_setup
    cmd_build
    exec "$root/scripts/busy.sh" "$root/scripts/dev.sh" test
  elif [ $# -gt 0 ]; then
    usage >&2
    exit 2
  fi
  start_log
  cmd_setup
  cmd_build
  wineserver_up
  local status=0 out passed=0 failed=0 line
  out=$(mktemp)
  for preset in native $wine_presets; do
    echo "== $preset tests"
    if ! ctest --preset "$preset" -j "$jobs" >"$out" 2>&1; then status=1; fi
    cat "$out"
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" || true)
    if [ -z "$line" ]; then
      echo "$preset: ctest gave no summary" >&2
      status=1
      continue
    fi
    local total bad
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    failed=$((failed + bad))
    passed=$((passed + total - bad))
  done
  rm -f "$out"
  echo "== fuzz (5 s per target)"
  if scripts/fuzz.sh 5; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
  echo "tests: $passed passed, $failed failed"
  return $status
}

cmd_bench() {
  cmd_setup
  "$root/scripts/bench.sh"
}

# Real UDP and TCP through the DLL under each condition in turn, with tarvelo-ctl as its own
# process: a 64-bit sender and a 32-bit receiver of each pair, each through the Tarvelo.DLL of
# its width, under the 64-bit controller.
cmd_demo() {
  start_log
  cmd_setup
  # Only what the demo runs: a 64-bit sender with the controller, a 32-bit receiver.
  local started=$SECONDS
  build_preset win64 tarvelo-demo
  build_preset win32 tarvelo-demo-peer
  echo "built the demo in $(elapsed $started) (log: $log)"
  wineserver_up
  mkdir -p build/demo
  local out receiver
  out=$(winepath -w "$root/build/demo" 2>/dev/null)
  receiver=$(winepath -w "$root/build/win32/bin" 2>/dev/null)
  # A failed verdict still has its report: point at it, then exit with the demo's status.
  # Its output goes through a pipe even on a terminal: Wine's terminal console writes each
  # character with its own escape codes, slowly enough to hold up tarvelo-ctl's answers to
  # reports, which skews the demo's own measurements.
  local status=0
  wine build/win64/bin/tarvelo-demo.exe --receiver "$receiver" "$out" </dev/null 2>&1 | cat || status=$?
  echo "HTML report: $root/build/demo/tarvelo-demo-report.html"
  return $status
}

cmd_fuzz() {
  cmd_setup
  scripts/fuzz.sh "${1:-60}"
}

usage() {
  cat <<USAGE
usage: scripts/dev.sh COMMAND
  setup   install what is missing and prepare the Wine prefix (idempotent)
  build   build the native, win32 and win64 presets
  test [--busy]  setup, build and run every test of the three presets; with --busy while
          every core is kept busy by a CPU-burning loop per core (scripts/busy.sh)
  bench   build and run the benchmarks; writes bench/results.md
  demo    real UDP and TCP through the DLL under each condition, with a table and an HTML report
          (a 64-bit sender, a 32-bit receiver); builds only what it runs
  fuzz [SECONDS]  run every fuzz target for SECONDS (default 60)
JOBS=N caps the parallel build and test jobs (default: one per core).
Installs and builds show a line per step; their whole output goes to build/build.log.
USAGE
}

case "${1:-}" in
  setup) start_log; cmd_setup ;;
  build) start_log; cmd_build ;;
  test) shift; cmd_test "$@" ;;
  bench) start_log; cmd_bench ;;
  demo) cmd_demo ;;
  fuzz) shift; start_log; cmd_fuzz "$@" ;;
  -h|--help|help) usage ;;
  *) usage >&2; exit 2 ;;
esac
