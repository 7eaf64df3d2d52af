#!/usr/bin/env bash
# A 20-page PDF in its Document tab: time from the tab's opening to its first painted page.
#
#   bench/document_first_page.sh [PATH/TO/paperloom] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$top/build/release/app/paperloom}"
runs="${2:-5}"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$top/bench/document_first_page.py" "$binary" "$runs" 2> >(grep -v '^20..-..-..T' >&2)
