#!/usr/bin/env bash
# Which folder may include which: the table is scripts/layering.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python3 "$here/check-layering"

# The checker itself must still see a fault: a small tree breaking each kind of rule.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/core/a" "$tmp/core/b" "$tmp/app/commands" "$tmp/app/room" "$tmp/ui/src/pages/one" \
         "$tmp/ui/src/pages/two"
cp "$here/check-layering" "$here/layering.txt" "$tmp/scripts/"
echo '#include "app/x.h"' > "$tmp/core/a/x.cc"
echo '#include "core/b/y.h"' > "$tmp/core/a/y.h"
echo '#include "core/a/y.h"' > "$tmp/core/b/y.h"
echo '#include <gtk/gtk.h>' > "$tmp/app/w.cc"
echo '#include "app/commands/family.h"' > "$tmp/app/room/r.cc"
# What every command is made of may be included from a room.
echo '#include "app/commands/command.h"' > "$tmp/app/room/s.cc"
echo "import { x } from '../two/page';" > "$tmp/ui/src/pages/one/page.ts"
if python3 "$tmp/scripts/check-layering" 2> "$tmp/out"; then
  echo "check-layering passed a tree that breaks its rules" >&2
  exit 1
fi
for want in "core/ may not include app/" "<gtk/gtk.h> belongs only in" "include cycle under core/" \
            "ui/src/pages/one/ may not import ui/src/pages/two/" \
            "app/room/r.cc:1: app/room/ may not include app/commands/, which sits above it"; do
  grep -qF "$want" "$tmp/out" || { echo "check-layering missed: $want" >&2; cat "$tmp/out" >&2; exit 1; }
done
if grep -qF "app/room/s.cc" "$tmp/out"; then
  echo "check-layering refused a room's include of the command record" >&2
  cat "$tmp/out" >&2
  exit 1
fi
echo "check-layering: catches each kind of fault"
