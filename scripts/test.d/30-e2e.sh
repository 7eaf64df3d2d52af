#!/usr/bin/env bash
# The whole application under a virtual display and a private session bus, driven
# by WebKitWebDriver. Uses the program that scripts/test built (asan preset).
# PAPERLOOM_E2E_ONLY=road_e2e,zotero_e2e runs those files' steps alone. Without it
# the whole run goes first, then one file on its own (a different one each run),
# so that every file keeps passing without the files before it.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
binary="${PAPERLOOM_BINARY:-$top/build/asan/app/paperloom}"
e2e="$top/testing/e2e"
# The generated libraries' search rows are written by the build's paperloom-invoke.
if [ ! -x "$binary" ] || [ ! -x "$(dirname "$(dirname "$binary")")/tools/paperloom-invoke" ]; then
  cmake --build --preset asan -j"$(nproc)" --target paperloom paperloom-invoke
fi
run() {
  # In a home of its own: nothing of the home of whoever runs it reaches the run.
  timeout 1500 "$top/testing/own-home.sh" xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- python3 "$e2e/app_e2e.py" "$binary"
}

# A name that is no file of steps fails at once, before anything starts.
if PAPERLOOM_E2E_ONLY=no_such_e2e python3 "$e2e/app_e2e.py" "$binary" >/dev/null 2>&1; then
  echo "end-to-end: PAPERLOOM_E2E_ONLY naming no file did not fail the run" >&2
  exit 1
fi

if [ -n "${PAPERLOOM_E2E_ONLY:-}" ]; then
  run
  exit
fi
status=0
run || status=$?
# The file of this run: by the CI's run number where there is one, else by the day.
mapfile -t files < <(cd "$e2e" && ls ./*_e2e.py | sed -e 's|^\./||' -e 's/\.py$//' | grep -vx app_e2e | sort)
turn=${PAPERLOOM_E2E_TURN:-${GITHUB_RUN_NUMBER:-${CI_PIPELINE_IID:-$(($(date +%s) / 86400))}}}
alone=${files[$((turn % ${#files[@]}))]}
echo "# end-to-end: $alone on its own (turn $turn of ${#files[@]} files)"
PAPERLOOM_E2E_ONLY=$alone run || status=$?
exit "$status"
