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
# A process's start in clock ticks since boot (field 22 of /proc/PID/stat).
start_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $20}'; }
# Makes sure the build is up to date, so the timed start finds nothing to do.
(cd "$top" && scripts/install-deps >/dev/null && cmake --build --preset "$preset" --target paperloom >/dev/null)
started=$(now_ms)
PAPERLOOM_RUN_PRESET=$preset NO_COLOR=1 "$top/scripts/run" >"$log" 2>&1 &
pid=$!
script_ticks=$(start_ticks "$pid")
shown=""
program=""
while [ $(( $(now_ms) - started )) -lt 30000 ]; do
  if [ -z "$program" ]; then
    for child in $(pgrep -P "$pid" || true); do
      if [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$top/build/$preset/app/paperloom" ]; then program=$child; fi
    done
  fi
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
failed=0
if [ "$elapsed" -gt "$limit_ms" ]; then
  echo "FAIL - the window took ${elapsed} ms, more than ${limit_ms} ms"; failed=1
else
  echo "ok - the window is shown within ${limit_ms} ms of the command"
fi
if [ -z "$program" ]; then
  # Exec'd, the program would be the script's own process, as old as the script.
  echo "FAIL - the program does not run in a process of its own below scripts/run"; failed=1
else
  # The program's figure counts from its own process start: about the time from
  # the command to the window less the script's part (ticks are 10 ms).
  script_ms=$(( ($(start_ticks "$program") - script_ticks) * 1000 / $(getconf CLK_TCK) ))
  echo "# second start: window shown ${elapsed} ms after the command; the program started ${script_ms} ms after it and reports ${own:-nothing}"
  if [ -z "$own" ] || [ "$own" -gt $((elapsed - script_ms + 100)) ]; then
    echo "FAIL - the program's figure (${own:-none} ms) counts the ${script_ms} ms before it started"; failed=1
  else
    echo "ok - the program's start-up figure counts from its own start"
  fi
fi
exit "$failed"
