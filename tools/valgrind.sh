#!/usr/bin/env bash
# Runs every C++ test program of a build folder under valgrind's memcheck:
#   tools/valgrind.sh [BUILD_DIR]
# Fails on any memory error or definite leak. Slow: a separate command, not part of
# `make test`.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
status=0
for t in "$dir"/tests/test_*; do
  [ -x "$t" ] || continue
  echo "== valgrind $(basename "$t")"
  if ! valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      "$t" --gtest_brief=1 > "$t.valgrind.log" 2>&1; then
    tail -30 "$t.valgrind.log"
    status=1
  else
    tail -1 "$t.valgrind.log"
  fi
done
exit $status
