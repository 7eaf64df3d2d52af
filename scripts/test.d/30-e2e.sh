#!/usr/bin/env bash
# The whole application under a virtual display and a private session bus, driven
# by WebKitWebDriver. Uses the program that scripts/test built (asan preset).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
binary="${PAPERLOOM_BINARY:-$top/build/asan/app/paperloom}"
# The generated libraries' search rows are written by the build's paperloom-invoke.
if [ ! -x "$binary" ] || [ ! -x "$(dirname "$(dirname "$binary")")/tools/paperloom-invoke" ]; then
  cmake --build --preset asan -j"$(nproc)" --target paperloom paperloom-invoke
fi
exec timeout 1500 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$top/testing/e2e/app_e2e.py" "$binary"
