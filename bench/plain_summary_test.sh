#!/usr/bin/env bash
# Runs a benchmark with its output into a pipe and checks that what it prints is
# plain text (no terminal colour codes) and ends with its summary line.
#   bench/plain_summary_test.sh PROGRAM NAME [ARGS...]
set -uo pipefail
exe="$1"
name="$2"
shift 2
out=$(mktemp -t paperloom-plain-summary-XXXXXX)
trap 'rm -f "$out"' EXIT
"$exe" "$@" 2>/dev/null | cat > "$out"
rc=${PIPESTATUS[0]}
if [[ $rc -ne 0 ]]; then
  echo "$name exited with $rc"
  cat "$out"
  exit 1
fi
if grep -q $'\x1b' "$out"; then
  echo "$name printed colour codes into a pipe:"
  cat -v "$out"
  exit 1
fi
last=$(tail -n 1 "$out")
if ! [[ "$last" =~ ^$name:\ [a-z_]+= ]]; then
  echo "the last line is not $name's summary: $(printf '%s' "$last" | cat -v)"
  exit 1
fi
echo "$last"
