#!/usr/bin/env bash
# A second start of the unchanged checkout through scripts/run, on the sanitizer
# build: the window is shown within 3 s of the command, and the program's own
# start-up figure does not count the script.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
exec timeout 120 "$top/testing/with-desktop-session.sh" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$top/testing/second-start.sh" asan
