#!/usr/bin/env bash
# The front end's pages in Debian's chromium with the browser stand-in of the
# native side. It times the first rows and the graph's frames, so scripts/test runs
# it on its own, after everything else.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
timeout 300 node testing/browser-check.mjs
