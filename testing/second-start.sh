#!/usr/bin/env bash
# A second start of an unchanged checkout: `scripts/run` shows the window within
# 3 s of the command, and the program's start-up figure ("main window shown
# ms_since_start=N") counts from the program's own start, not the script's.
#
#   testing/second-start.sh [PRESET]     (default asan; the build must be there)
#
# Run it in a desktop session of its own on a virtual display:
#   testing/with-desktop-session.sh xvfb-run -a testing/second-start.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-asan}
limit_ms=3000
log=$(mktemp)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    # The program runs as the script's child; end it (and so the script) by id.
    for child in $(pgrep -P "$pid" || true); do kill "$child" 2>/dev/null || true; done
    wait "$pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# What scripts/run does before the program starts, timed on its own: the first
# pass also makes sure the build is up to date, the second one is the figure.
(cd "$top" && scripts/install-deps >/dev/null && cmake --build --preset "$preset" --target paperloom >/dev/null)
before=$(now_ms)
(cd "$top" && scripts/install-deps >/dev/null && cmake --build --preset "$preset" --target paperloom >/dev/null)
prelude=$(( $(now_ms) - before ))
started=$(now_ms)
PAPERLOOM_RUN_PRESET=$preset NO_COLOR=1 "$top/scripts/run" >"$log" 2>&1 &
pid=$!
shown=""
while [ $(( $(now_ms) - started )) -lt 30000 ]; do
  if grep -q "main window shown" "$log"; then shown=$(now_ms); break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.02
done
if [ -z "$shown" ]; then
  echo "FAIL - the window was not shown within 30 s; the output was:"
  cat "$log"
  exit 1
fi
elapsed=$((shown - started))
own=$(grep -o 'main window shown ms_since_start=[0-9]*' "$log" | grep -o '[0-9]*$' | head -1)
echo "# second start: window shown ${elapsed} ms after the command (${own} ms after the program started; the checks and the up-to-date build take ${prelude} ms)"
failed=0
if [ "$elapsed" -gt "$limit_ms" ]; then
  echo "FAIL - the window took ${elapsed} ms, more than ${limit_ms} ms"; failed=1
else
  echo "ok - the window is shown within ${limit_ms} ms of the command"
fi
if [ -z "$own" ] || [ "$own" -gt $((elapsed - prelude / 2)) ]; then
  echo "FAIL - the program's figure (${own:-none} ms) counts the ${prelude} ms before it started"; failed=1
else
  echo "ok - the program's start-up figure counts from its own start"
fi
exit "$failed"
