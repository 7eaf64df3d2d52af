#!/usr/bin/env bash
# Search as typed in the Library page of a generated library whose papers carry
# abstracts and full texts: from the input event to the painted list and count
# (bench/search_page.py); with --typing, key to echo in the search box instead.
#
#   taskset -c A,B bench/search_page.sh [PATH/TO/paperloom] [ROUNDS] [--papers=N[,N...]] [--typing]
#
# Generated libraries of 10,000, 50,000 and 100,000 papers take about 1, 6 and
# 12 GB while they are measured, one at a time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$top/build/release/app/paperloom}"
rounds="${2:-5}"
shift $(( $# < 2 ? $# : 2 ))
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$top/bench/search_page.py" "$binary" "$rounds" "$@" 2> >(grep -v -e '^20..-..-..T' -e '^dbus-daemon' -e '^X connection to' >&2)
