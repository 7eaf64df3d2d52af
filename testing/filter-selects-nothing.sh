#!/usr/bin/env bash
# A test program given a filter that selects no test fails and says why, while
# a filter that selects tests passes as before.
#   testing/filter-selects-nothing.sh <test program> <a filter that selects tests>
set -uo pipefail
program=$1
some=$2
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$program" --gtest_filter='NoSuchSuiteAnywhere.*' >/dev/null 2>"$err"
rc=$?
if [ "$rc" -ne 1 ] || ! grep -q 'No test matches the filter "NoSuchSuiteAnywhere\.\*"' "$err"; then
  echo "FAIL: a filter that selects nothing ended with $rc: $(cat "$err")"
  exit 1
fi
# Only disabled tests match: nothing runs either.
"$program" --gtest_filter='DISABLED_*' >/dev/null 2>"$err"
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "FAIL: a filter that selects only disabled tests ended with $rc"
  exit 1
fi
if ! "$program" --gtest_filter="$some" >/dev/null 2>"$err"; then
  echo "FAIL: the filter $some failed: $(tail -5 "$err")"
  exit 1
fi
if ! "$program" --gtest_list_tests --gtest_filter='NoSuchSuiteAnywhere.*' >/dev/null 2>"$err"; then
  echo "FAIL: listing the tests failed: $(cat "$err")"
  exit 1
fi
echo ok
