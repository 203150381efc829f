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
    echo "setup: installing: $(echo $missing)"
    if echo "$missing" | grep -q ':i386'; then
      dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -q >/dev/null
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null
    missing=$(need_packages)
    if [ -n "$missing" ]; then
      echo "setup: still missing after install: $(echo $missing)" >&2
      exit 1
    fi
  fi
  setup_wine_prefix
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
  wineboot -i >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  echo "$WINEARCH" >"$marker"
}

configure() {
  local preset=$1
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" >/dev/null
  fi
}

cmd_build() {
  local preset
  for preset in native $wine_presets; do
    configure "$preset"
    cmake --build --preset "$preset" -j "$jobs" -- --no-print-directory -s
  done
}

# The build with its progress in a log file: only a failure shows, with the compiler's first
# errors (a parallel build's tail may hold only make's summary) and the log's tail.
quiet_build() {
  local log="$root/build/build.log"
  mkdir -p "$root/build"
  echo "building (progress in $log)"
  if ! cmd_build >"$log" 2>&1; then
    echo "build failed; the first errors and the last lines of $log:" >&2
    grep -E -A3 ': (fatal )?error' "$log" | head -n 30 >&2 || true
    echo "..." >&2
    tail -n 15 "$log" >&2
    exit 1
  fi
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
    cmd_setup
    cmd_build
    exec "$root/scripts/busy.sh" "$root/scripts/dev.sh" test
  elif [ $# -gt 0 ]; then
    usage >&2
    exit 2
  fi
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

# Real UDP through the DLL under each condition in turn, with tarvelo-ctl as its own process:
# a 64-bit sender and a 32-bit receiver, each through the Tarvelo.DLL of its width, under the
# 64-bit controller.
cmd_demo() {
  cmd_setup
  quiet_build
  wineserver_up
  mkdir -p build/demo
  local out receiver
  out=$(winepath -w "$root/build/demo" 2>/dev/null)
  receiver=$(winepath -w "$root/build/win32/bin" 2>/dev/null)
  # A failed verdict still has its report: point at it, then exit with the demo's status.
  local status=0
  wine build/win64/bin/tarvelo-demo.exe --receiver "$receiver" "$out" || status=$?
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
  demo    real UDP through the DLL under each condition, with a table and an HTML report
          (a 64-bit sender, a 32-bit receiver)
  fuzz [SECONDS]  run every fuzz target for SECONDS (default 60)
JOBS=N caps the parallel build and test jobs (default: one per core).
USAGE
}

case "${1:-}" in
  setup) cmd_setup ;;
  build) cmd_build ;;
  test) shift; cmd_test "$@" ;;
  bench) cmd_bench ;;
  demo) cmd_demo ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  -h|--help|help) usage ;;
  *) usage >&2; exit 2 ;;
esac
