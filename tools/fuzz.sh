#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while:
#   tools/fuzz.sh [SECONDS] [TARGET...]     (default 15 s each, every target)
# Seeds: the project's fixtures and, when present, the benchmark corpus beside the
# project. New inputs go to build-fuzz/corpus-<target>; findings to build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -mavx2 -mpclmul -Iinclude -Itests -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -fno-omit-frame-pointer)

# One object for the library, shared by every target.
lib=$out/tarsel.o
if [ ! -f "$lib" ] || [ -n "$(find include src -newer "$lib" -print -quit)" ]; then
  clang++ "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c src/tarsel.cpp -o "$lib"
fi

seeds=()
for d in samples tests/fixtures ../shared/corpus; do [ -d "$d" ] && seeds+=("$d"); done

status=0
for t in "${targets[@]}"; do
  bin=$out/$t
  if [ ! -x "$bin" ] || [ "fuzz/$t.cpp" -nt "$bin" ] || [ "$lib" -nt "$bin" ] || [ fuzz/fuzz_util.h -nt "$bin" ]; then
    clang++ "${flags[@]}" "fuzz/$t.cpp" "$lib" -o "$bin"
  fi
  mkdir -p "$out/corpus-$t"
  echo "== $t: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
      -dict=fuzz/json.dict -artifact_prefix="$out/$t-" -print_final_stats=1 \
      "$out/corpus-$t" "${seeds[@]}" 2> "$out/$t.log"; then
    echo "$t: FINDING (see $out/$t.log)"
    tail -40 "$out/$t.log"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "$out/$t.log" | tail -3
  fi
done
exit $status
