#!/bin/sh
# The folders use each other one way: each may include only the folders before it in this
# list, and none of them includes tests/ or bench/ or links a library that tests/ builds (the
# product never stands on a test double). Prints every include or link that goes the other way
# and fails if there is one. With a folder argument it checks that tree instead.
#   scripts/check_layering.sh [TREE]
cd "${1:-$(dirname "$0")/..}" || exit 2
status=0
parts="common emulation overlapped provider winsock_host tools"
for folder in $parts; do
  if [ ! -d "$folder" ]; then
    echo "no folder $folder: the one-way list is out of date" >&2
    status=1
  fi
done
[ $status -eq 0 ] || exit $status

set -- $parts
while [ $# -gt 0 ]; do
  folder=$1
  shift
  later=$(echo "$@ tests bench" | tr ' ' '|')
  grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($later)/" "$folder" && status=1
done

# A link names a target, not a folder: take the names of the libraries tests/ builds and look
# for them outside comments in the parts' CMake files.
test_libraries=$(find tests -name CMakeLists.txt -exec sed -nE \
  's/^[[:space:]]*add_library[[:space:]]*\([[:space:]]*([A-Za-z0-9_.+-]+).*/\1/p' {} + | sort -u)
cmake_files=$(find $parts -name CMakeLists.txt -o -name '*.cmake' | sort)
for file in $cmake_files; do
  for library in $test_libraries; do
    found=$(grep -nw -- "$library" "$file" | grep -vE '^[0-9]+:[[:space:]]*#')
    if [ -n "$found" ]; then
      echo "$found" | sed "s|^|$file:|"
      status=1
    fi
  done
done
exit $status
