#!/usr/bin/env bash
# The front end's type check. It needs no C++, so scripts/test runs it beside the
# build.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
node node_modules/typescript/bin/tsc --noEmit -p .
echo "type check: no errors"
