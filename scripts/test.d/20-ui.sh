#!/usr/bin/env bash
# The front end's unit and component tests (Vitest), and its pages in Debian's
# chromium with the browser stand-in of the native side (its type check is
# 10-ui-types.sh).
set -euo pipefail
cd "$(dirname "$0")/../../ui"
# One worker per core: by default Vitest leaves one core to its own thread, which
# is mostly idle; on two cores the tests took 63 s with one worker, 35 s with two.
node node_modules/vitest/vitest.mjs run --maxWorkers="$(nproc)"
timeout 300 node testing/browser-check.mjs
