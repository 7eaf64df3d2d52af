#!/usr/bin/env bash
# Key to echo in the Library page's search box with a generated library of
# 10,000 papers (abstracts and full texts) open and the search running as typed;
# the keys come through the display's keyboard (bench/search_page.py --typing).
#
#   bench/typing.sh [PATH/TO/paperloom] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec "$top/bench/search_page.sh" "${1:-$top/build/release/app/paperloom}" "${2:-5}" --typing
