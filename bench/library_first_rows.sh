#!/usr/bin/env bash
# The Library tab of a library of 10,000 papers: time to its first painted rows.
#
#   bench/library_first_rows.sh [PATH/TO/paperloom] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$top/build/release/app/paperloom}"
runs="${2:-5}"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$top/bench/library_first_rows.py" "$binary" "$runs" 2> >(grep -v '^20..-..-..T' >&2)
