#!/usr/bin/env bash
# The front end's type check and unit tests (Vitest).
set -euo pipefail
cd "$(dirname "$0")/../../ui"
node node_modules/typescript/bin/tsc --noEmit -p .
node node_modules/vitest/vitest.mjs run
