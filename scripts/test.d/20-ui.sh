#!/usr/bin/env bash
# The front end's type check, unit and component tests (Vitest), and its pages
# in Debian's chromium with the browser stand-in of the native side.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
node node_modules/typescript/bin/tsc --noEmit -p .
node node_modules/vitest/vitest.mjs run
timeout 300 node testing/browser-check.mjs
