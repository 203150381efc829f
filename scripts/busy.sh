#!/usr/bin/env bash
# Runs a command while every core is kept busy by other processes: one plain CPU-burning loop
# per core, at normal priority, as a game beside the program under test would. The burners are
# stopped when the command ends, fails or is interrupted; should this script itself be killed,
# each burner notices within a moment that its parent is gone and ends on its own.
#
#   scripts/busy.sh [-n BURNERS] COMMAND [ARGUMENTS...]
#
# The exit status is the command's.
set -uo pipefail

burners=$(nproc 2>/dev/null || echo 2)
if [ "${1:-}" = "-n" ]; then
  if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "busy.sh: -n takes a count of burners (1 or more)" >&2
    exit 2
  fi
  burners=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: scripts/busy.sh [-n BURNERS] COMMAND [ARGUMENTS...]" >&2
  exit 2
fi

pids=()
stop_burners() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_burners EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Pure arithmetic between looks at the parent: a look every few milliseconds costs nothing.
for ((i = 0; i < burners; i++)); do
  sh -c 'while kill -0 "$1" 2>/dev/null; do i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done; done' burner $$ &
  pids+=($!)
done
echo "busy.sh: $burners CPU-burning loops running (pids ${pids[*]})" >&2

"$@"
status=$?
stop_burners
echo "busy.sh: burners stopped" >&2
exit $status
