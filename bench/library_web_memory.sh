#!/usr/bin/env bash
# The web process's memory once the Library tab has listed 1,000, 10,000 and 50,000 papers.
#
#   bench/library_web_memory.sh [PATH/TO/paperloom] [PAPERS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$top/build/release/app/paperloom}"
shift || true
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$top/bench/library_web_memory.py" "$binary" "$@" 2> >(grep -v '^20..-..-..T' >&2)
