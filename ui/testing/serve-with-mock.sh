#!/usr/bin/env bash
# Builds the front end into DIR with the browser stand-in of the native side and
# serves it on 127.0.0.1:PORT (for looking at the pages and the browser tests).
# With PL_UI_DIST set to a folder that holds a build of this checkout's front end
# (the CMake build's ui/dist), that is copied instead of building again.
set -euo pipefail
dir=${1:?usage: serve-with-mock.sh DIR PORT}
port=${2:?usage: serve-with-mock.sh DIR PORT}
cd "$(dirname "$0")/.."
if [ -n "${PL_UI_DIST:-}" ] && [ -f "${PL_UI_DIST}/index.html" ]; then
  # The same build made moments ago (scripts/test passes the build folder's copy).
  rm -rf "$dir"
  cp -r "$PL_UI_DIST" "$dir"
else
  node node_modules/vite/bin/vite.js build --outDir "$dir" --emptyOutDir --logLevel warn
fi
cp testing/mock-native.js "$dir/"
sed -i 's#<script src="/boot.js"></script>#<script src="/mock-native.js"></script><script src="/boot.js"></script>#' "$dir/index.html" "$dir/quick-entry.html"
exec python3 -m http.server "$port" --bind 127.0.0.1 --directory "$dir" 2>/dev/null
