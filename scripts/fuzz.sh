#!/usr/bin/env bash
# Fuzzes the portable core: builds the libFuzzer targets of tests/fuzz with clang in
# build/fuzz and runs each for the given number of seconds, one after the other.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# Each target works on its own copy of the committed seeds in build/fuzz/corpus/<target>
# (kept between runs, so later runs start from what earlier ones found; the committed corpus
# never grows). A finding is written to build/fuzz/findings/<target>/; the run then exits
# non-zero. Reproduce one with: build/fuzz/bin/<target> build/fuzz/findings/<target>/<file>
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]   (targets: $(targets_in_tree | tr '\n' ' '))" >&2
  exit 2
}

targets_in_tree() {
  local f
  for f in tests/fuzz/fuzz_*.cpp; do basename "$f" .cpp; done
}

[ $# -ge 1 ] || usage
seconds=$1
shift
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(targets_in_tree)
fi
for t in "${targets[@]}"; do
  [ -f "tests/fuzz/$t.cpp" ] || { echo "fuzz: no target $t" >&2; usage; }
done

fuzzer_lib=/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
if ! command -v clang++ >/dev/null || [ ! -e "$fuzzer_lib" ]; then
  echo "fuzz: needs clang and libclang-rt-14-dev (scripts/dev.sh setup installs them)" >&2
  exit 1
fi

build=build/fuzz
jobs=$(nproc 2>/dev/null || echo 2)

# A build dir made with another compiler cannot be switched over: start it afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^TARVELO_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  if ! CC=clang CXX=clang++ cmake -S . -B "$build" -DTARVELO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    echo "fuzz: configure failed" >&2
    exit 1
  fi
fi
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "fuzz: build failed" >&2
  exit 1
fi

# Sanitizer findings end the run at once and report a stack; leaks count as findings.
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

status=0
total_runs=0
found_in=0
for t in "${targets[@]}"; do
  corpus="$root/$build/corpus/$t"
  findings="$root/$build/findings/$t"
  work="$root/$build/runs/$t"
  mkdir -p "$corpus" "$work"
  rm -rf "$findings"
  mkdir -p "$findings"
  if [ -d "tests/fuzz/corpus/$t" ]; then cp -n "tests/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true; fi
  rm -f "$work"/fuzz-*.log

  # One job, one worker: its output goes to fuzz-0.log in the job's directory. Limits for a
  # small machine: 2 GiB of memory in all, no single allocation of 512 MiB or more, and 10 s
  # for any one input (a slower one counts as a hang). Inputs stay at most 4 KiB.
  rc=0
  (cd "$work" && "$root/$build/bin/$t" -jobs=1 -workers=1 -max_total_time="$seconds" \
      -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$work/driver.log" 2>&1) || rc=$?
  log="$work/fuzz-0.log"
  runs=$(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$log" 2>/dev/null | grep -o '[0-9]*$' | tail -1 || true)
  found=$(ls "$findings" 2>/dev/null || true)
  if [ "$rc" -eq 0 ] && [ -z "$found" ] && [ -n "$runs" ]; then
    printf 'fuzz %-22s %10s executions in %s s, nothing found\n' "$t" "$runs" "$seconds"
    total_runs=$((total_runs + runs))
    continue
  fi
  status=1
  found_in=$((found_in + 1))
  printf 'fuzz %-22s %10s executions in %s s, FINDING (exit %s)\n' "$t" "${runs:-?}" "$seconds" "$rc"
  # What the sanitizer or the check said, and where the input is.
  grep -hE 'fuzz check failed|ERROR: |SUMMARY: |runtime error|Test unit written' "$log" 2>/dev/null \
    | sed 's/^/    /' || true
  for f in $found; do echo "    reproduce: $build/bin/$t $build/findings/$t/$f"; done
  echo "    full log: $build/runs/$t/fuzz-0.log"
done

if [ "$status" -eq 0 ]; then
  echo "fuzz: ${#targets[@]} targets, $seconds s each, $total_runs executions, nothing found"
else
  echo "fuzz: $found_in of ${#targets[@]} targets found something (above)"
fi
exit "$status"
