#!/usr/bin/env bash
# The front end's unit and component tests (Vitest; its type check is
# 10-ui-types.sh, its pages in a browser 40-ui-pages.sh).
set -euo pipefail
cd "$(dirname "$0")/../../ui"
# One worker per core: by default Vitest leaves one core to its own thread, which
# is mostly idle. PL_UI_WORKERS asks for fewer, when they share the cores with
# other work.
node node_modules/vitest/vitest.mjs run --maxWorkers="${PL_UI_WORKERS:-$(nproc)}"
