#!/usr/bin/env bash
# Builds and runs every benchmark: the emulation engine natively (Google Benchmark) and, under
# Wine, the programs that measure through the built Tarvelo.DLL, each for the 32-bit and the
# 64-bit DLL, whose rows stand side by side. Prints one table and writes it to bench/results.md
# with the date and the machine's core count. Each ratio in it compares two figures measured
# side by side in the same run of one program. The developer script calls this as
# `scripts/dev.sh bench`; it also runs on its own.
#
# Build directories: the `bench`, `win32` and `win64` presets (build/bench, build/win32,
# build/win64). Set TARVELO_BENCH_NATIVE_DIR, TARVELO_BENCH_WIN32_DIR and
# TARVELO_BENCH_WIN64_DIR to build elsewhere instead.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

export WINEPREFIX="${WINEPREFIX:-$root/build/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
cores=$(nproc 2>/dev/null || echo 2)
started=$(date +%s)
status=0

say() { echo "bench: $*" >&2; }

# --- build -------------------------------------------------------------------------------

windows_targets=(tarvelo-bench-cost tarvelo-bench-capacity tarvelo-bench-fidelity tarvelo-bench-idle tarvelo-bench-rules tarvelo-bench-stream
  tarvelo-bench-overlapped
  tarvelo-ctl tarvelo-demo-peer tarvelo-bench-answer)

# Configures a preset's tree when it has none, or when it was made before TARGET existed
# (make only regenerates itself for targets it already knows).
configure_preset() {
  local preset=$1 target=$2
  if [ ! -f "$root/build/$preset/CMakeCache.txt" ] ||
    ! cmake --build --preset "$preset" --target help 2>/dev/null | grep -q -- "$target"; then
    cmake --preset "$preset" >/dev/null
  fi
}

build_native() {
  if [ -n "${TARVELO_BENCH_NATIVE_DIR:-}" ]; then
    native_dir=$TARVELO_BENCH_NATIVE_DIR
    [ -f "$native_dir/CMakeCache.txt" ] ||
      cmake -S "$root" -B "$native_dir" -DCMAKE_BUILD_TYPE=Release -DTARVELO_SANITIZE=OFF >/dev/null
    cmake --build "$native_dir" -j "$cores" --target tarvelo-bench-core -- --no-print-directory -s
  else
    native_dir=$root/build/bench
    configure_preset bench tarvelo-bench-core
    cmake --build --preset bench -j "$cores" --target tarvelo-bench-core -- --no-print-directory -s
  fi
}

# build_windows PRESET DIR_OVERRIDE TOOLCHAIN: sets windows_dir to the tree it built.
build_windows() {
  local preset=$1 override=$2 toolchain=$3
  if [ -n "$override" ]; then
    windows_dir=$override
    [ -f "$windows_dir/CMakeCache.txt" ] ||
      cmake -S "$root" -B "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$windows_dir" -j "$cores" --target "${windows_targets[@]}" -- --no-print-directory -s
  else
    windows_dir=$root/build/$preset
    configure_preset "$preset" tarvelo-bench-stream
    cmake --build --preset "$preset" -j "$cores" --target "${windows_targets[@]}" -- --no-print-directory -s
  fi
}

# A 64-bit Wine prefix whose graphics driver is "null" (windows without a display): dev.sh
# makes it, and makes again one made 32-bit before.
if [ "$(cat "$WINEPREFIX/.tarvelo-ready" 2>/dev/null)" != "$WINEARCH" ]; then
  say "preparing the Wine prefix"
  "$root/scripts/dev.sh" setup
fi

say "building"
build_native
build_windows win32 "${TARVELO_BENCH_WIN32_DIR:-}" mingw-i686.cmake
win32_bin=$windows_dir/bin
build_windows win64 "${TARVELO_BENCH_WIN64_DIR:-}" mingw-x86_64.cmake
win64_bin=$windows_dir/bin
native_bin=$native_dir/bin

# One persistent wineserver for the whole run: a cold start per program costs seconds.
wineserver -p600 >/dev/null 2>&1 || true
wine wineboot >/dev/null 2>&1 </dev/null || true

# --- run ---------------------------------------------------------------------------------

rows=$(mktemp)
log=$(mktemp)
cleanup() {
  rm -f "$rows" "$log"
  # Under CI nothing may outlive the run; a developer's server lingers for the next one.
  if [ "${CI:-}" = true ]; then wineserver -k >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# failed_row FIGURE WIDTH WHY [FILE]: a row for a figure that could not be taken.
failed_row() {
  echo "| $1 | $2 | failed: $3 | — | — | — | missed |" >>"${4:-$rows}"
  status=1
}

# The programs print rows without the width; it goes in as the second column.
with_width() { sed -E "s/^\| ([^|]*) \|/| \1 | $1 |/"; }

# The rows of two runs of one benchmark side by side: each 32-bit row followed by its 64-bit
# row, when both runs gave the same rows; one run's after the other's otherwise.
side_by_side() {
  if [ "$(wc -l <"$1")" -eq "$(wc -l <"$2")" ]; then paste -d '\n' "$1" "$2"; else cat "$1" "$2"; fi
}

# The rows a benchmark program prints.
table_rows() { grep '^| '; }

# run_wine_width BITS ROWS PROGRAM PART...: ROWS turns the program's output into table rows;
# they go to the file $part_rows.
run_wine_width() {
  local bits=$1 rows_of=$2 program=$3
  shift 3
  local bin=$win32_bin
  [ "$bits" = 64 ] && bin=$win64_bin
  local out t0 code=0
  out=$(mktemp)
  t0=$(date +%s)
  say "$program $* ($bits-bit)"
  timeout 300 wine "$bin/$program.exe" "$@" >"$out" 2>"$log" </dev/null || code=$?
  # Wine's console ends lines with CR LF.
  tr -d '\r' <"$out" | $rows_of | with_width "$bits-bit" >>"$part_rows" || [ $code -ne 0 ] ||
    failed_row "$program $*" "$bits-bit" "printed no figures" "$part_rows"
  if [ $code -ne 0 ]; then
    failed_row "$program $*" "$bits-bit" "exit $code" "$part_rows"
    cat "$log" >&2
  fi
  say "  $(($(date +%s) - t0)) s"
  rm -f "$out"
}

# run_wine_rows ROWS PROGRAM PART...: the program of both widths; their table rows go to $rows,
# everything else to the console.
run_wine_rows() {
  local rows32 rows64
  rows32=$(mktemp)
  rows64=$(mktemp)
  part_rows=$rows32 run_wine_width 32 "$@"
  part_rows=$rows64 run_wine_width 64 "$@"
  side_by_side "$rows32" "$rows64" >>"$rows"
  rm -f "$rows32" "$rows64"
}
run_wine() { run_wine_rows table_rows "$@"; }

# The pump pass against its backlog, from the native engine benchmark: time per pass and per
# queued datagram, each against the cost per datagram at a backlog of 1,000.
run_growth() {
  local csv
  csv=$(mktemp)
  say "tarvelo-bench-core (native)"
  local code=0
  "$native_bin/tarvelo-bench-core" --benchmark_format=csv --benchmark_min_time=0.2 >"$csv" 2>"$log" || code=$?
  if [ $code -ne 0 ]; then
    failed_row "native engine benchmark" "native" "exit $code"
    cat "$log" >&2
    rm -f "$csv"
    return
  fi
  awk -F, '
    /^"BM_PumpPassOverBacklog\// {
      name = $1; gsub(/"/, "", name); split(name, part, "/")
      n[++count] = part[2]; ns[count] = $3
      if (part[2] == 1000) base = $3 / 1000
    }
    END {
      for (i = 1; i <= count; i++) {
        per = ns[i] / n[i]
        printf "| pump pass over a backlog of %d (release queue, none due) | native | %.2f µs per pass, %.1f ns per datagram | %.1f ns per datagram at 1,000 | %.2f | — (shown) | shown |\n", \
          n[i], ns[i] / 1000, per, base, per / base
      }
    }' "$csv" >>"$rows"
  # A pass delivering a batch with the newer conditions on, against the same pass and datagrams
  # with none of them (mask 29: every condition, jitter keeping the socket's order).
  awk -F, '
    function label(m) {
      if (m == 29) return "every newer condition on"
      if (m == 1) return "jitter alone (normal 20 ms, keeping order)"
      if (m == 2) return "jitter alone, free to reorder"
      if (m == 4) return "duplication 10 % alone"
      if (m == 8) return "corruption 10 % alone"
      if (m == 16) return "two-state loss alone"
      if (m == 30) return "every newer condition on, jitter free to reorder"
      return "mask " m
    }
    /^"BM_PumpPassDeliversBatch\// {
      name = $1; gsub(/"/, "", name); split(name, part, "/"); plain[part[2]] = $3 / part[2]
    }
    /^"BM_PumpPassDeliversBatchWithConditions\// {
      name = $1; gsub(/"/, "", name); split(name, part, "/")
      n[++count] = part[2]; m[count] = part[3]; per[count] = $3 / part[2]
      if (part[3] == 0) none[part[2]] = $3 / part[2]
    }
    END {
      for (i = 1; i <= count; i++) {
        if (m[i] == 0) continue
        ratio = none[n[i]] > 0 ? per[i] / none[n[i]] : 0
        base = sprintf("%.1f ns with none (same datagrams)", none[n[i]])
        if (n[i] in plain) base = base sprintf("; BM_PumpPassDeliversBatch %.1f ns", plain[n[i]])
        if (m[i] == 29) {
          target = "≤ 1.5"; result = (ratio <= 1.5 ? "met" : "missed")
        } else {
          target = "— (shown: where the time goes)"; result = "shown"
        }
        printf "| pump pass delivering a batch of %d, %s (native) | %.1f ns per datagram | %s | %.2f | %s | %s |\n", \
          n[i], label(m[i]), per[i], base, ratio, target, result
      }
    }' "$csv" >>"$rows"
  # The other engine figures, for the console.
  awk -F, '/^"BM_/ && !/PumpPassOverBacklog/ { gsub(/"/, "", $1); printf "  %-40s %10.1f ns\n", $1, $3 }' "$csv" >&2
  rm -f "$csv"
}

# The in-process overlapped benchmark (manager and next provider in one program, no DLL), in
# both manager modes: its lines as table rows.
overlapped_rows() {
  awk '/ops\/s/ {
      mode = $1 " " $2; if ($1 == "semaphore") mode = "semaphore"
      for (i = 1; i <= NF; i++) { if ($i == "direct") d = $(i + 1); if ($i == "provider") t = $(i + 1); if ($i == "ratio") r = $(i + 1) }
      printf "| overlapped WSPSendTo, manager in process without the DLL, %s mode | %s ops/s | %s ops/s direct | %s | %s | %s |\n", \
        mode, t, d, r, (mode == "semaphore" ? "— (shown; the target is for completion-port mode)" : "≤ 1.2 (direct/through)"), \
        (mode == "semaphore" ? "shown" : (r <= 1.2 ? "met" : "missed"))
    }'
}

# --- under a busy machine, and with the real controller ------------------------------------

# busy CMD...: CMD while every core is kept busy by another process (scripts/busy.sh: one plain
# CPU-burning loop per core, at normal priority), the burners stopped when CMD ends.
keeper=""
stop_busy() {
  [ -n "$keeper" ] || return 0
  # Its sleep ending is what lets busy.sh stop its burners and leave.
  pkill -P "$keeper" -x sleep 2>/dev/null || kill "$keeper" 2>/dev/null || true
  wait "$keeper" 2>/dev/null || true
  keeper=""
}
trap 'stop_busy; cleanup' EXIT
busy() {
  "$root/scripts/busy.sh" sleep 86400 2>/dev/null &
  keeper=$!
  sleep 0.5
  "$@"
  stop_busy
}

# The delay a user sees: a demo peer of each width sends 200 datagrams/s to one of the other
# width on 127.0.0.1 while tarvelo-ctl, a process of its own with its output to the null device
# as the demo starts it, sets a latency of 100 ms; end-to-end delay, loopback included, of the
# datagrams sent while it held.
in_use_rows() {
  local bits sender receiver ctl out port=47460
  ctl=$win64_bin/tarvelo-ctl.exe
  for bits in 32 64; do
    sender=$win32_bin receiver=$win64_bin
    [ "$bits" = 64 ] && sender=$win64_bin receiver=$win32_bin
    say "in use: tarvelo-ctl --latency 100 with the demo peers ($bits-bit sender)"
    out=$(mktemp -d)
    wine "$receiver/tarvelo-demo-peer.exe" receive $port 9000 "$(winepath -w "$out/arrivals.txt")" >/dev/null 2>&1 </dev/null &
    local rpid=$!
    sleep 0.8
    wine "$sender/tarvelo-demo-peer.exe" send $port 7500 200 200 >/dev/null 2>&1 </dev/null &
    local spid=$!
    sleep 0.5
    timeout 30 wine "$ctl" --latency 100 --json --duration 6 >/dev/null 2>&1 </dev/null || true
    wait $spid $rpid || true
    tr -d '\r' <"$out/arrivals.txt" 2>/dev/null |
      awk 'NR==2{t0=$2} NR>1{s=($2-t0)/1e7; if (s>1.5 && s<6.0) print ($3-$2)/1e4 - 100}' | sort -n |
      awk -v bits="$bits" '{a[NR]=$1} END {
        if (NR == 0) { printf "| added delay, latency 100 ms set by tarvelo-ctl as its own process (demo peers) | %s-bit | failed: nothing arrived | — | — | — | missed |\n", bits; exit }
        m = a[int(NR/2)+1]; p = a[int(NR*0.99)]; if (p == "") p = a[NR]
        printf "| added delay, latency 100 ms set by tarvelo-ctl as its own process, output to the null device (demo peers, %d datagrams, loopback included) | %s-bit | median %+.2f ms, p99 %+.2f ms, max %+.2f ms | — | p99 / 2 ms = %.2f | median ≤ 1 ms, p99 ≤ 2 ms | %s |\n", \
          NR, bits, m, p, a[NR], p / 2, (m <= 1 && p <= 2) ? "met" : "missed" }' >>"$rows"
    rm -rf "$out"
    port=$((port + 1))
  done
}

run_wine tarvelo-bench-cost passthrough
run_wine tarvelo-bench-cost capture
run_wine tarvelo-bench-cost overlapped
run_wine tarvelo-bench-cost inbound
run_wine tarvelo-bench-cost messages
run_wine tarvelo-bench-cost log
run_wine_rows overlapped_rows tarvelo-bench-overlapped
run_wine tarvelo-bench-capacity throughput
run_wine tarvelo-bench-capacity contention
run_wine tarvelo-bench-capacity memory
run_growth
run_wine tarvelo-bench-fidelity delay burst
run_wine tarvelo-bench-fidelity stall
busy run_wine tarvelo-bench-fidelity busy
in_use_rows
run_wine tarvelo-bench-fidelity rate
run_wine tarvelo-bench-fidelity loss
run_wine tarvelo-bench-fidelity jitter duplication twostate
run_wine tarvelo-bench-fidelity inbound
run_wine tarvelo-bench-rules passthrough match tworules
run_wine tarvelo-bench-stream passthrough
run_wine tarvelo-bench-stream latency
run_wine tarvelo-bench-stream cap
run_wine tarvelo-bench-idle wakeups
run_wine tarvelo-bench-idle cpu
run_wine tarvelo-bench-answer ctl-nul ctl-file ctl-pipe gui

# --- the table ---------------------------------------------------------------------------

elapsed=$(($(date +%s) - started))
met=$(grep -c '| met |$' "$rows" || true)
missed=$(grep -c '| missed |$' "$rows" || true)
wine_version=$(wine --version 2>/dev/null || echo "Wine")
{
  echo "# Benchmark results"
  echo
  echo "Measured on $(date -u '+%Y-%m-%d %H:%M UTC') on a machine with $cores cores, under $wine_version" \
    "(a 64-bit prefix), by \`scripts/dev.sh bench\` in $elapsed s. Each Windows figure is taken" \
    "for the 32-bit and for the 64-bit Tarvelo.DLL, by the program of that width. Each ratio" \
    "compares two figures measured side by side in the same run; targets: $met met, $missed missed."
  echo
  echo "| Figure | Width | Measured | Baseline (same run) | Ratio | Target | Result |"
  echo "|---|---|---|---|---|---|---|"
  cat "$rows"
  echo
  cat <<'NOTES'
How the figures are taken:

- Through the DLL: the Winsock host (`winsock_host/`) loads the built Tarvelo.DLL as ws2_32 would, over two protocol
  chains, one whose next provider is the socket next provider (real UDP on 127.0.0.1, Wine's
  Winsock) and one whose next provider is the fake, set to return at once. The direct side calls
  the same next provider's own procedure table in the same process. Settings come from a
  stand-in controller window; each program runs on a desktop of its own, so no other window
  titled "Tarvelo" meets its provider.
- Pass-through and capture: medians of interleaved blocks, 100-byte datagrams; receives find
  their datagram waiting. The capture road is a send while a long latency holds every captured
  datagram, against a real send on the pass-through road of the same socket. The held-back
  WSPRecv row is what the provider adds to a call on its own: the socket lookup and one clock
  reading (a performance-counter read; the clock no longer pins the thread to a processor).
- Pump throughput: one thread sends 10,000 datagrams through the DLL with latency 1 ms; the rate
  runs from the first send to the last arrival at a receiving socket. "Pump delivery alone"
  queues the backlog first and releases it at once. Three rounds of direct, through and backlog
  runs in turn; the ratio is the median of each round's own ratio. Losses are counted at the
  fake, where no socket buffer can overflow.
- Contention: 2,400 captures split over the threads, held by a long latency; five rounds that
  each run every thread count, median per count. Now that a capture costs about 1 µs, threads
  sending at once take turns at the shared locks (socket table, intake, heap), and a contended
  critical section is slow under Wine: in a plain program there, one shared critical section
  entered and left by 1, 2, 4 and 8 threads ran 32, 6.2, 4.0 and 1.0 million times a second.
- Memory: the DLL's imports of malloc, calloc, realloc and free are pointed at counting
  wrappers (block sizes by _msize), so every live byte the DLL holds is counted; the heap's own
  bookkeeping per block is taken from HeapWalk over the same fill and added. Overhead is what a
  datagram costs beyond its 100-byte payload and 16-byte destination.
- Growth: Google Benchmark of one pump pass over a release-queue backlog, natively.
- Newer conditions, engine: Google Benchmark, natively, of a pass that takes a batch of whole
  100-byte datagrams of one socket in (latency 100 ms) and delivers the previous pass's batch,
  with every newer condition on (normal jitter 20 ms, correlation 0.25, keeping the socket's
  order; duplication 10 %; corruption 10 %; two-state loss enter 1 %, leave 30 %, bad loss
  100 %; a seed), each alone, and against the same pass with none of them. Per datagram taken
  in; the copies duplication makes are in the work, not in the count.
- Newer conditions, through the DLL: jitter rows send 100-byte datagrams at 3,000/s through the
  DLL to a plain socket; the added delay is arrival minus send minus the latency minus the
  loopback's median. The spread, bounds and correlation rows let jitter reorder, so each
  datagram shows its own draw; the order row keeps the socket's order and counts arrivals
  behind a later-numbered one. Duplication and corruption: 4,000 datagrams at 4,000/s, each
  with its number and a pattern; a copy is a second arrival equal to its original, a corrupted
  datagram one that differs from its original in exactly one bit (nothing reorders there, so
  the k-th arrival is datagram k); the interval is the loss rows' exact binomial one. Two-state
  loss: 10,000 datagrams at 5,000/s; a loss run is a stretch of consecutive missing numbers.
  The random source starts from its fixed default seed in each run, so these rows draw the same
  decisions every time: each is one sample, not an average over seeds.
- Delay: 300 datagrams 1–9 ms apart per latency; added delay is arrival minus send minus the
  latency, so it includes the loopback's own 0.1 ms. "least" is the smallest: a datagram that
  left early would show a negative one.
- Burst: 40 groups of 4 datagrams 5 ms apart with a 50 ms burst interval, each group after the
  previous burst left; every datagram of a group is due at its first send plus the interval.
- Spacing: 200-byte datagrams offered at twice a 64 kbps cap for 3 s; each gap between
  consecutive arrivals against the cap's 25 ms interval.
- Rate: 1,000-byte datagrams offered at twice the cap for 3 s per cap (not 10 s, to keep the run
  short); the rate runs from the first to the last arrival in that window. The inbound gate is
  charged by WSPRecvFrom and only WSPRecv is held back (it answers 0 bytes while the gate is
  closed), so the inbound receiver tests the gate with a WSPRecv of MSG_PEEK before each
  WSPRecvFrom, and tries again while it answers 0 bytes.
- Inbound latency: only the extension's inbound latency set (the 120-byte settings message);
  300 stamped 100-byte datagrams 1–9 ms apart from a plain socket of the benchmark to a fresh
  socket through the DLL, whose receiving thread waits in a blocking WSPRecvFrom, or in a
  WSPSelect followed by a non-blocking WSPRecvFrom. Added delay is the moment the receive
  returned minus the send, minus the latency, minus the loopback's median, taken the same way
  (100 datagrams, blocking WSPRecvFrom) on a socket of the next provider itself in the same run;
  "least" can dip below zero by the loopback's own spread.
- Inbound cap of the extension: 1,000-byte datagrams offered at twice the cap for 2 s from a
  plain socket to a fresh socket through the DLL, received by blocking WSPRecvFrom alone (no
  WSPRecv); the rate runs from the first to the last receive. The socket is then closed, which
  discards its backlog, and the next cap starts once the process's cap (shared by its sockets)
  has passed the time it had booked for that backlog.
- Receive cost on the inbound road: through the DLL against a socket of the next provider
  itself, side by side. Blocking and select rows as the pass-through WSPRecvFrom row: 200
  datagrams sent first, untimed, then timed receives, 15 interleaved rounds, medians; blocking
  is a WSPRecvFrom on a blocking socket (SO_RCVTIMEO 500 ms), select a WSPSelect for the one
  socket and then a non-blocking WSPRecvFrom. Overlapped as the overlapped WSPRecvFrom row: 64
  receives outstanding on a completion port, a feeder thread sending one datagram per
  completion, 1,500 receives, 5 rounds. "Active" sets only the extension's inbound loss, at a
  chance of 1e-9, which the extension accepts: every arrival goes through the provider's queue,
  due at once, and a run this short loses none (a receive that found nothing would show in the
  row). Idle rows are the pass-through road of the same calls.
- WSASendMsg and WSARecvMsg: both sides through the DLL with nothing set, on one socket: the
  message calls, got by SIO_GET_EXTENSION_FUNCTION_POINTER, against WSPSendTo and WSPRecvFrom.
  Sends: 101 interleaved blocks of 30; receives: 10 rounds that each send 400 datagrams, untimed,
  then take them in blocks of 20 by each call in turn; medians of blocks.
- Streams: TCP on 127.0.0.1 through the DLL (a TCP chain over the socket next provider) against
  a connection made by the next provider itself, each to a plain peer of the benchmark, Nagle
  off at both ends. Pass-through sends: 101 interleaved blocks of 30 WSPSends of 100 B, the peer
  draining meanwhile; receives: 8 rounds in which each peer sends 200 × 100 B, the socket shows
  them all (FIONREAD), then blocks of 20 WSPRecvs of 100 B from each side in turn; medians of
  blocks. The rows with a stream latency of 1 ms each way set take the same calls on the same
  connections: what the stream road costs a call, against the direct calls of that run.
- Stream latency: 500 stamped 100-byte records at 200/s, paced by the clock, outbound from the
  DLL's socket to the plain peer, inbound from the peer to the DLL's socket, read there by a
  blocking WSPRecv. A record's delay is the return of the receive that completed it minus its
  send, minus the latency, minus the loopback's own median (the baseline, taken the same way on
  the next provider's socket in the same run: TCP on loopback under Wine takes 0.6–0.8 ms); the
  p99 with the loopback left in is shown beside it. A missing or out-of-order record fails the
  row.
- Stream cap: outbound, blocking WSPSends of 4 KiB as fast as the DLL takes them for 4 s;
  inbound, the plain peer sends 4 KiB at twice the cap. The rate is that of the receives at the
  other end from half a second after the first (past any first burst) to the end of the offer:
  the bytes after the first of them over the time from it to the last. The cap is then cleared,
  the rest drained and the connection closed before the next.
- Loss: 4,000 datagrams at 4,000/s per chance; the interval is the exact binomial 0.5 % and
  99.5 % quantiles of the count lost. The same paced sends made directly show what the path
  itself loses; the added delay of the datagrams that loss 10 % delivers is their arrival minus
  send minus that direct path's median.
- Wake-ups: the DLL's import of MsgWaitForMultipleObjectsEx (the pump's only wait) is pointed at
  a counting wrapper before its WSPStartup, as the memory benchmark does with the allocator, so
  every wake-up of the window thread is counted from outside the shipped DLL, whatever ended
  the wait (timer, message, a capture's wake signal). Its import of SetEvent is counted on the
  sending thread: the captures' wake signals. 4 s per row, a stand-in controller receiving
  reports.
- Time to answer a report: a provider-like sender (a hidden window on its own thread) times
  each SendMessageTimeout(WM_COPYDATA) of the 544-byte report to the window titled "Tarvelo"
  from the call to its return, as a provider's thread waits on it; the extended report follows
  once settings with the extension came. Four such senders report every 40 ms each (the report
  traffic of 25 busy processes), 250 reports each, the first 10 of each left out (first
  settings). tarvelo-ctl runs as the demo starts it (--json --latency 100), its output to the
  null device, to a file or to a pipe the benchmark reads; tarvelo-gui with emulation off. Each
  runs as a process of its own on the benchmark's own desktop. About 0.5 ms of the median is
  Wine's round trip of a message sent to another process.
- Idle CPU: the benchmark starts itself as an idle process (Winsock started, one plain socket;
  with the DLL also the DLL started over both next providers with one socket of its own, no
  controller), which sleeps 6 s and reads its CPU time over them from the Linux scheduler
  (/proc/PID/task/*/schedstat of its own Wine process, nanoseconds; GetProcessTimes counts
  10 ms ticks under Wine). Three rounds of both, first side alternating; medians. The wine
  server's own work for the process's calls is not in it.
NOTES
} >"$root/bench/results.md"

echo
sed -n '/^| Figure/,/^$/p' "$root/bench/results.md"
echo "bench: $met met, $missed missed, $elapsed s; written to bench/results.md"
exit $status
