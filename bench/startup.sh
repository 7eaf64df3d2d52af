#!/usr/bin/env bash
# Cold start to a shown window and idle resident memory of the application.
#
#   bench/startup.sh [PATH/TO/paperloom] [RUNS]
#
# Each run starts the program in fresh per-user folders on a virtual display and
# reads the program's own log lines ("main window shown", "main page loaded", both
# with the milliseconds since the process started); after 5 idle seconds it reads
# the resident memory of the program and of WebKit's helper processes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$top/build/release/app/paperloom}"
runs="${2:-5}"
inner=$(mktemp)
cat > "$inner" <<'INNER'
set -euo pipefail
binary="$1"
home=$(mktemp -d)
HOME="$home" NO_COLOR=1 "$binary" > "$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q "main page loaded" "$home/out.log" 2>/dev/null && break
  sleep 0.05
done
sleep 5
shown=$(grep -o 'main window shown ms_since_start=[0-9]*' "$home/out.log" | grep -o '[0-9]*$' || echo "?")
loaded=$(grep -o 'main page loaded ms_since_start=[0-9]*' "$home/out.log" | grep -o '[0-9]*$' || echo "?")
rss_main=$(awk '/VmRSS/{print $2}' /proc/$pid/status)
# WebKit's web and network processes run below the program; count the whole tree.
descendants() { for c in $(pgrep -P "$1" || true); do echo "$c"; descendants "$c"; done; }
rss_helpers=0
for child in $(descendants "$pid"); do
  r=$(awk '/VmRSS/{print $2}' /proc/$child/status 2>/dev/null || echo 0)
  rss_helpers=$((rss_helpers + ${r:-0}))
done
echo "shown_ms=$shown loaded_ms=$loaded rss_main_kib=$rss_main rss_children_kib=$rss_helpers"
kill "$pid"; wait "$pid" 2>/dev/null || true
rm -rf "$home"
INNER
for i in $(seq 1 "$runs"); do
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$inner" "$binary" 2>/dev/null | grep shown_ms
done
rm -f "$inner"
