#!/usr/bin/env bash
# Start-up of paperloom-invoke doing nothing: the wall time of one run of
# `paperloom-invoke app_platform`, a command that answers "linux" at once
# without opening a library, reading a setting or starting background work, so
# the figure is the runner's own start and end (loading its libraries, building
# the configuration and the command table, the exit).
#
#   bench/invoke.sh [PATH/TO/paperloom-invoke] [RUNS]
#
# The floor, measured in the same run and alternating with the runner, is an
# empty C++ `main` built here by the compiler of the build, with its flags and
# linker: what any C++ program of this toolchain costs to start and end (the
# fork and exec, the loader mapping libstdc++ and libc), which no change to the
# runner can go below. Both are started the same way, in the same fresh HOME.
# The last line: invoke: p50_ms=P floor_ms=F libraries=N, where N counts the
# shared libraries the loader maps for the runner (ldd's lines, the virtual
# dynamic object and the loader itself included).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runner="${1:-$top/build/release/tools/paperloom-invoke}"
runs="${2:-200}"
build=$(cd "$(dirname "$runner")/.." && pwd)

work=$(mktemp -d -t paperloom-invoke-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELWITHDEBINFO:[A-Z]*=//p' "$build/CMakeCache.txt")
linker=""
if grep -q "^PAPERLOOM_HAVE_LLD:INTERNAL=1" "$build/CMakeCache.txt"; then linker="-fuse-ld=lld"; fi
printf 'int main() { return 0; }\n' > "$work/floor.cc"
# shellcheck disable=SC2086
"${cxx:-c++}" -std=c++23 ${flags:--O2} $linker -o "$work/floor" "$work/floor.cc"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME"
answer=$("$runner" app_platform)
[ "$answer" = '"linux"' ] || { echo "paperloom-invoke app_platform answered $answer" >&2; exit 1; }

# micros COMMAND...: the wall time of one run in microseconds.
micros() {
  local start=$EPOCHREALTIME
  "$@" > /dev/null
  local end=$EPOCHREALTIME
  echo $(( (${end/./} - ${start/./}) ))
}

: > "$work/runner.txt"
: > "$work/floor.txt"
for _ in 1 2 3 4 5; do "$runner" app_platform > /dev/null; "$work/floor"; done
for _ in $(seq 1 "$runs"); do
  micros "$work/floor" >> "$work/floor.txt"
  micros "$runner" app_platform >> "$work/runner.txt"
done

# p50 FILE: the median in milliseconds, one decimal.
p50() { sort -n "$1" | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m / 1000}'; }
p90() { sort -n "$1" | awk '{v[NR] = $1} END {i = int(NR * 0.9); if (i < 1) i = 1; printf "%.1f", v[i] / 1000}'; }

libraries=$(ldd "$runner" | wc -l)
echo "runs=$runs runner_p90_ms=$(p90 "$work/runner.txt") floor_p90_ms=$(p90 "$work/floor.txt") cpus=$(taskset -pc $$ | sed 's/.*: //')"
echo "invoke: p50_ms=$(p50 "$work/runner.txt") floor_ms=$(p50 "$work/floor.txt") libraries=$libraries"
