#!/usr/bin/env bash
# Cold start to a shown window against the toolkit's floor, a returning user's
# launch to the painted list of a 10,000-paper library, and idle resident memory.
#
#   bench/startup.sh [PATH/TO/paperloom] [RUNS]
#
# Each run starts the program and a bare WebKitGTK window showing 40 rows
# (bench/bare_webview.c, built here), the one or the other first in turn, after
# one uncounted warm-up pair; each on a virtual display of its own with a private
# D-Bus session and fresh per-user folders. Both log the
# milliseconds since their process started when the window is first mapped
# ("main window shown" / "bare window shown") and when the page has loaded; after
# 5 idle seconds the resident memory of the process and of all processes below it
# (WebKit's web and network processes) is read. Then bench/library_first_rows.sh
# runs as many times.
#
# The summary line comes last:
#   startup: window_ratio=W rows_ms=R rss_mb=M ...
# W is the median time to our shown window over the bare window's median, R the
# median of library_first_rows' returning-user launches (the program quit and
# started again on its 10,000-paper library, to the painted list; at most 1.5 s),
# M the median resident memory of the program
# and its helpers in MiB; beside them the page-loaded figures and the bare
# window's own. The exit status is 1 when W is over 1.1 or the list never painted.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$top/build/release/app/paperloom}"
runs="${2:-5}"
limit=1.10
work=$(mktemp -d -t paperloom-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2046
cc -O2 -o "$work/bare_webview" "$top/bench/bare_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

# One start: the command, the prefix of its log lines ("main" or "bare").
cat > "$work/one.sh" <<'INNER'
set -euo pipefail
prefix="$1"
shift
pid=
home=$(mktemp -d -t paperloom-startup-home-XXXXXX)
# Whatever ends this script (a program that died early included) stops the
# program and removes its home.
finish() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap finish EXIT
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" NO_COLOR=1 \
  "$@" > "$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q "$prefix page loaded" "$home/out.log" 2>/dev/null && break
  sleep 0.05
done
sleep 5
shown=$(grep -o "$prefix window shown ms_since_start=[0-9]*" "$home/out.log" | head -n 1 | grep -o '[0-9]*$' || echo "?")
loaded=$(grep -o "$prefix page loaded ms_since_start=[0-9]*" "$home/out.log" | head -n 1 | grep -o '[0-9]*$' || echo "?")
# A program that is gone has no memory to read: "?", not 0, so that it stays out
# of the median.
rss_main=$(awk '/VmRSS/{print $2}' "/proc/$pid/status" 2>/dev/null || true)
rss_main=${rss_main:-?}
rss_helpers="?"
if [[ "$rss_main" != "?" ]]; then
  # WebKit's web and network processes run below the program; count the whole tree.
  descendants() { for c in $(pgrep -P "$1" || true); do echo "$c"; descendants "$c"; done; }
  rss_helpers=0
  for child in $(descendants "$pid"); do
    r=$(awk '/VmRSS/{print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
    rss_helpers=$((rss_helpers + ${r:-0}))
  done
fi
echo "$prefix shown_ms=$shown loaded_ms=$loaded rss_main_kib=$rss_main rss_children_kib=$rss_helpers"
INNER

one() {
  local line
  line=$(xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$work/one.sh" "$@" 2>/dev/null |
    grep -E '^(main|bare) shown_ms=' || true)
  echo "${line:-$1 shown_ms=? loaded_ms=? rss_main_kib=? rss_children_kib=?}"
}

# One pair first, not counted: the first start after a build or an idle spell
# pays for a cold page cache and a cold toolkit, whichever program it is.
one main "$binary" > /dev/null
one bare "$work/bare_webview" 40 > /dev/null
# Then the two take turns at going first, so that neither always follows the other.
for i in $(seq 1 "$runs"); do
  if ((i % 2)); then
    one main "$binary" | tee -a "$work/main.txt"
    one bare "$work/bare_webview" 40 | tee -a "$work/bare.txt"
  else
    one bare "$work/bare_webview" 40 | tee -a "$work/bare.txt"
    one main "$binary" | tee -a "$work/main.txt"
  fi
done

# The median of one key=value field over a file of run lines ("?" when a run lacks it).
middle() {
  sort -g | awk '$1 == "?" { bad = 1 } { v[NR] = $1 }
    END { if (bad || NR == 0) print "?"; else printf "%.0f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() { grep -o "$2=[0-9?]*" "$1" | cut -d= -f2 | middle; }
memory_mib() {
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
         if (f["rss_main_kib"] == "?" || f["rss_children_kib"] == "?") print "?"
         else print (f["rss_main_kib"] + f["rss_children_kib"]) / 1024 }' "$1" | middle
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "?" || b == "?" || b == 0) print "?"; else printf "%.2f", a / b }'; }

shown=$(median "$work/main.txt" shown_ms)
bare_shown=$(median "$work/bare.txt" shown_ms)
loaded=$(median "$work/main.txt" loaded_ms)
bare_loaded=$(median "$work/bare.txt" loaded_ms)
window_ratio=$(ratio "$shown" "$bare_shown")
page_ratio=$(ratio "$loaded" "$bare_loaded")
rss=$(memory_mib "$work/main.txt")
bare_rss=$(memory_mib "$work/bare.txt")

# The returning user's list, measured by its own benchmark (its lines are shown as they are).
rows_rc=0
# Its desktop session's chatter is held back until it is done, so that the summary comes last.
"$top/bench/library_first_rows.sh" "$binary" "$runs" 2> "$work/rows.err" | tee "$work/rows.txt" || rows_rc=$?
cat "$work/rows.err" >&2
# rows: a returning user's launch to the painted list (its launch line); tab: the
# same list opened from the picker in a running program.
rows=$(grep -o '^library_first_rows_launch: .*median_ms=[0-9]*' "$work/rows.txt" | grep -o '[0-9]*$' || echo "?")
tab=$(grep -o '^library_first_rows: .*median_ms=[0-9]*' "$work/rows.txt" | grep -o '[0-9]*$' || echo "?")
rows_limit=1500

verdict=ok
status=0
if [[ "$window_ratio" == "?" ]] || awk -v r="$window_ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
  verdict="over the limit"
  status=1
fi
if [[ "$rows" == "?" ]]; then
  verdict="$verdict, no list painted (library_first_rows exit $rows_rc)"
  status=1
elif (( rows > rows_limit )); then
  verdict="$verdict, rows over ${rows_limit} ms"
  status=1
fi
echo "startup: window_ratio=$window_ratio rows_ms=$rows rss_mb=$rss page_ratio=$page_ratio tab_ms=$tab" \
  "shown_ms=$shown bare_shown_ms=$bare_shown loaded_ms=$loaded bare_loaded_ms=$bare_loaded" \
  "bare_rss_mb=$bare_rss runs=$runs limit=$limit $verdict"
exit $status
