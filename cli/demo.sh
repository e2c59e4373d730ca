#!/usr/bin/env bash
# The main job of `make run`: the command-line tool at work on the bundled sample
# documents. Each command is shown before its output; the script fails when a
# command ends with another status than the one shown for it.
#   cli/demo.sh TARSEL [SAMPLES]
set -uo pipefail
tarsel=${1:?usage: cli/demo.sh TARSEL [SAMPLES]}
dir=${2:-samples}

# run EXPECTED_STATUS ARGS...: shows and runs `tarsel ARGS...`.
run() {
  local expected=$1 status
  shift
  printf '\n$ tarsel %s\n' "$*"
  "$tarsel" "$@"
  status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "cli/demo.sh: tarsel $1 ended with status $status, not $expected" >&2
    exit 1
  fi
}

echo "$("$tarsel" --version): check, format, get and merge on $dir/"
# One sample is invalid on purpose: its line and column are shown, and check says 1.
run 1 check "$dir"/*.json
run 0 format "$dir/strings.json"
run 0 get /listen/port "$dir/config.json"
run 0 get /2/tags "$dir/catalog.json"
run 0 merge --indent 2 "$dir/config.json" "$dir/config.patch.json"
