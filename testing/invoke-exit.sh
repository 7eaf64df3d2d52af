#!/usr/bin/env bash
# The workspace commands leave background work behind their answer (the library's
# README upkeep and git loop, which the subscription starts on the runtime) and the
# program ends right after it. Run several times over, every run must print its
# answer, end within its time limit with status 0 and leave no sanitizer report,
# and the changes it answered must be on disk for the next run.
#
#   testing/invoke-exit.sh <paperloom-invoke> [rounds]
set -uo pipefail
inv=$1
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib"
passed=0
failures=0

# run NAME ARGS: one invocation, judged by its status, its answer and its stderr.
run() {
  timeout 15 "$inv" "$1" "$2" > "$work/out" 2> "$work/err"
  local rc=$? why=""
  if [ $rc -eq 124 ]; then why="did not end within 15 s"
  elif grep -q "Sanitizer" "$work/err"; then why="sanitizer report (status $rc)"
  elif [ $rc -ne 0 ]; then why="status $rc"
  elif ! grep -q '"schemaVersion"' "$work/out"; then why="no workspace state in the answer"
  fi
  if [ -n "$why" ]; then
    echo "FAIL: $1: $why"
    sed -n "/ERROR: [A-Za-z]*Sanitizer/,+16s/^/  /p" "$work/err"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

for i in $(seq 1 "$rounds"); do
  run workspace_subscribe "{\"rootPath\":\"$lib\"}"
  run workspace_mutate \
    "{\"rootPath\":\"$lib\",\"action\":{\"type\":\"createWorkspace\",\"id\":\"w$i\",\"name\":\"W$i\",\"createdAt\":$i}}"
done
# Each change was written before its program ended: the next start sees them all.
timeout 15 "$inv" workspace_subscribe "{\"rootPath\":\"$lib\"}" > "$work/out" 2> "$work/err"
for i in $(seq 1 "$rounds"); do
  if grep -q "\"id\":\"w$i\"" "$work/out"; then
    passed=$((passed + 1))
  else
    echo "FAIL: the workspace w$i made by workspace_mutate was not saved"
    failures=$((failures + 1))
  fi
done
echo "invoke-exit: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
