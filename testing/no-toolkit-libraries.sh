#!/usr/bin/env bash
# The programs without a window must not need a toolkit library: GTK, GDK,
# WebKit, JavaScriptCore or libsoup, named by the program itself (readelf -d)
# or brought in by one of the libraries it names (ldd). Loading them is most of
# such a program's start (paperloom-invoke runs thousands of times in the tests
# and scripts). The desktop program is checked the other way round, so a reader
# that stopped seeing libraries would fail here too.
#
#   testing/no-toolkit-libraries.sh --toolkit PROGRAM [--without PROGRAM]...
set -uo pipefail
pattern='lib(gtk|gdk|webkit|javascriptcore|soup)[-_a-z0-9.]*\.so'
failures=0

# needed PROGRAM: every library the program needs, directly or through another.
needed() {
  {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'
    ldd "$1" | awk '{print $1}'
  } | sort -u
}

check() {
  local want=$1 program=$2 found
  if [ ! -x "$program" ]; then
    echo "FAIL: $program is not a program"
    failures=$((failures + 1))
    return
  fi
  if ! needed "$program" | grep -q 'libc\.so'; then
    echo "FAIL: could not read the libraries of $program"
    failures=$((failures + 1))
    return
  fi
  found=$(needed "$program" | grep -E "$pattern" | tr '\n' ' ')
  if [ "$want" = without ] && [ -n "$found" ]; then
    echo "FAIL: $(basename "$program") needs toolkit libraries: $found"
    failures=$((failures + 1))
  elif [ "$want" = toolkit ] && [ -z "$found" ]; then
    echo "FAIL: $(basename "$program") needs no toolkit library, yet it shows the window"
    failures=$((failures + 1))
  else
    echo "ok: $(basename "$program") needs ${found:-no toolkit library}"
  fi
}

[ $# -gt 0 ] || { echo "usage: $0 --toolkit PROGRAM [--without PROGRAM]..." >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --toolkit) check toolkit "$2"; shift 2 ;;
    --without) check without "$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$failures" -eq 0 ]
