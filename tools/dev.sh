#!/usr/bin/env bash
# Developer builds in a private folder, so that several people can build at once:
#   tools/dev.sh NAME [release|asan|tsan] [ninja targets...]
# configures build-NAME-<kind> (tests, benchmarks and the Python module on) and
# builds the given targets (everything by default).
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: tools/dev.sh NAME [release|asan|tsan] [targets...]}
kind=${2:-release}
shift $(($# > 1 ? 2 : 1))
bash tools/setup.sh
dir=build-$name-$kind
case $kind in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_PYTHON=ON -DTARSEL_BUILD_BENCH=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_SANITIZE=address,undefined,float-cast-overflow) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_SANITIZE=thread) ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
.venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
  -DTARSEL_BUILD_TESTS=ON "${flags[@]}" >/dev/null
.venv/bin/cmake --build "$dir" -j 2 ${1:+--target "$@"}
echo "built in $dir"
