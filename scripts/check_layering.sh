#!/bin/sh
# The folders use each other one way: each may include only the folders before it in this
# list. Prints every include that goes the other way and fails if there is one.
cd "$(dirname "$0")/.." || exit 2
status=0
set -- common emulation overlapped provider tools
while [ $# -gt 1 ]; do
  folder=$1
  shift
  later=$(echo "$@" | tr ' ' '|')
  grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($later)/" "$folder" && status=1
done
exit $status
