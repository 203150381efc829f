#!/bin/sh
# The layering check itself: each case is one file in a small tree of the parts, with the
# status the check must give for it (0 allowed, 1 an arrow the wrong way).
#   check_layering_test.sh CHECKER
checker=$1
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
failures=0

check() {
  expected=$1 file=$2 line=$3
  tree="$work/tree"
  rm -rf "$tree"
  for part in common emulation overlapped provider winsock_host tools tests/support/fake bench; do
    mkdir -p "$tree/$part"
  done
  printf 'add_library(tarvelo_fake_control STATIC fake.cpp)\n' >"$tree/tests/support/fake/CMakeLists.txt"
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$tree/$file"
  sh "$checker" "$tree" >/dev/null 2>&1
  actual=$?
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: $file: $line: status $actual, expected $expected"
    failures=$((failures + 1))
  fi
}

check 0 winsock_host/host.cpp        '#include "provider/provider_guid.h"'
check 0 winsock_host/host.cpp        '#include "common/critical_section.h"'
check 0 tools/demo/peer.cpp          '#include "winsock_host/test_host.h"'
check 0 winsock_host/CMakeLists.txt  '# not tarvelo_fake_control: each user links its own'
check 0 tests/x/CMakeLists.txt       'target_link_libraries(x tarvelo_fake_control)'
check 1 provider/startup.cpp         '#include "winsock_host/test_host.h"'
check 1 emulation/pump.cpp           '  #  include <tools/controller/x.h>'
check 1 winsock_host/host.cpp        '#include "tools/demo/peer.h"'
check 1 winsock_host/host.cpp        '#include "tests/support/fake/fake.h"'
check 1 tools/demo/peer.cpp          '#include "tests/support/fake/fake.h"'
check 1 tools/demo/peer.cpp          '#include "bench/dll_bench.h"'
check 1 winsock_host/CMakeLists.txt  'target_link_libraries(host PUBLIC tarvelo_fake_control ws2_32)'
check 1 tools/demo/CMakeLists.txt    'add_dependencies(peer tarvelo_fake_control)'

# A part that is gone must fail, not pass unchecked.
rm -rf "$work/tree/winsock_host"
sh "$checker" "$work/tree" >/dev/null 2>&1 && { echo "FAIL: a missing part passed"; failures=$((failures + 1)); }

[ $failures -eq 0 ]
