#!/usr/bin/env bash
# Which folder may include which: the table is scripts/layering.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python3 "$here/check-layering"

# The checker itself must still see a fault: a small tree breaking each kind of rule.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/core/a" "$tmp/core/b" "$tmp/app" "$tmp/ui/src/pages/one" "$tmp/ui/src/pages/two"
cp "$here/check-layering" "$here/layering.txt" "$tmp/scripts/"
echo '#include "app/x.h"' > "$tmp/core/a/x.cc"
echo '#include "core/b/y.h"' > "$tmp/core/a/y.h"
echo '#include "core/a/y.h"' > "$tmp/core/b/y.h"
echo '#include <gtk/gtk.h>' > "$tmp/app/w.cc"
echo "import { x } from '../two/page';" > "$tmp/ui/src/pages/one/page.ts"
if python3 "$tmp/scripts/check-layering" 2> "$tmp/out"; then
  echo "check-layering passed a tree that breaks its rules" >&2
  exit 1
fi
for want in "core/ may not include app/" "<gtk/gtk.h> belongs only in" "include cycle under core/" \
            "ui/src/pages/one/ may not import ui/src/pages/two/"; do
  grep -qF "$want" "$tmp/out" || { echo "check-layering missed: $want" >&2; cat "$tmp/out" >&2; exit 1; }
done
echo "check-layering: catches each kind of fault"
