#!/usr/bin/env bash
# Puts in place everything the build, the tests and the benchmarks need, and
# skips whatever is already there: Debian packages, a Python 3.13 interpreter and
# the virtual environment .venv with the pinned Python packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and libclang-rt-dev are the release's default clang and its fuzzer and
# sanitizer runtime, a matching pair on every release.
APT_PACKAGES=(cmake g++ make git libgtest-dev clang libclang-rt-dev valgrind jq
              libsimdjson-dev rapidjson-dev locales binutils)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A locale whose decimal separator is a comma, for the test that number conversion
# ignores the process locale. Without it that test reports itself skipped.
if ! locale -a 2>/dev/null | grep -qiE '^de_DE\.utf-?8$'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  { grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
      echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null; } &&
    $SUDO locale-gen >/dev/null ||
    echo "setup: could not generate de_DE.UTF-8; the locale test will be skipped" >&2
fi

# A Python 3.13 that really runs: a pyenv shim may exist and still refuse.
works() { "$1" -c 'import sys, venv; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; }
find_python() {
  local c
  for c in "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13 \
           "$(command -v python3.13 || true)"; do
    [ -n "$c" ] && [ -x "$c" ] && works "$c" && { echo "$c"; return 0; }
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! works .venv/bin/python; then
  PY=$(find_python || true)
  if [ -z "$PY" ]; then
    echo "setup: no Python 3.13 found; installing Debian's python3.13"
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >/dev/null
    PY=$(find_python) || { echo "setup: could not obtain Python 3.13" >&2; exit 1; }
  fi
  rm -rf .venv
  "$PY" -m venv .venv
fi

stamp=.venv/.requirements.sha
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
