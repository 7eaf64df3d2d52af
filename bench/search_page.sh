#!/usr/bin/env bash
# Search as typed in the Library page of a library of 10,000 papers: from the
# input event to the painted list and count (bench/search_page.py).
#
#   bench/search_page.sh [PATH/TO/paperloom] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$top/build/release/app/paperloom}"
rounds="${2:-5}"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$top/bench/search_page.py" "$binary" "$rounds" 2> >(grep -v '^20..-..-..T' >&2)
