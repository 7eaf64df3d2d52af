#!/usr/bin/env bash
# Runs the suites of a shared CTest entry and reports each one. The program runs
# them all in one process, writing what it starts and ends to a progress file
# (testing/gtest_main.cc); when it dies in a suite (a crash, a sanitizer's
# report), that suite is reported by name and the program runs again on the
# suites that had not run yet, so one broken suite hides none of the others.
#   testing/run-suites.sh <test program> <suite>...
# Exit status: 1 when a suite failed or crashed, or the program failed
# otherwise; 77 when every test that ran skipped itself; else 0.
set -uo pipefail
program=$1
shift
remaining=("$@")
progress=$(mktemp)
trap 'rm -f "$progress"' EXIT
declare -A verdict
order=("$@")
status=0
signal_name() {
  local rc=$1
  if [ "$rc" -gt 128 ]; then echo "signal $((rc - 128)), $(kill -l $((rc - 128)) 2>/dev/null || echo '?')"; else echo "exit status $rc"; fi
}
while [ ${#remaining[@]} -gt 0 ]; do
  filter=$(printf '%s.*:' "${remaining[@]}")
  : >"$progress"
  PAPERLOOM_SUITE_PROGRESS=$progress "$program" --gtest_filter="${filter%:}"
  rc=$?
  # Each suite's counts, the suite and test still open when the program ended,
  # and whether the program reached its end.
  declare -A passed=() failed=() skipped=() seen=()
  open_suite="" open_test="" done=0
  while IFS=' ' read -r what name result; do
    case $what in
      suite) open_suite=$name; seen[$name]=1 ;;
      suite-end) open_suite="" ;;
      test) open_test=$name ;;
      test-end)
        open_test=""
        suite=${name%%.*}
        case $result in
          passed) passed[$suite]=$((${passed[$suite]:-0} + 1)) ;;
          skipped) skipped[$suite]=$((${skipped[$suite]:-0} + 1)) ;;
          *) failed[$suite]=$((${failed[$suite]:-0} + 1)) ;;
        esac
        ;;
      done) done=1 ;;
    esac
  done <"$progress"
  next=()
  for suite in "${remaining[@]}"; do
    if [ -n "${seen[$suite]:-}" ] && [ "$suite" != "$open_suite" ]; then
      p=${passed[$suite]:-0} f=${failed[$suite]:-0} s=${skipped[$suite]:-0}
      if [ "$f" -gt 0 ]; then
        verdict[$suite]="FAILED ($f of $((p + f + s)) tests)"
        status=1
      elif [ "$p" -eq 0 ] && [ "$s" -gt 0 ]; then
        verdict[$suite]="skipped (every one of its $s tests)"
      elif [ "$s" -gt 0 ]; then
        verdict[$suite]="passed ($p tests, $s skipped)"
      else
        verdict[$suite]="passed ($p tests)"
      fi
    elif [ "$suite" = "$open_suite" ]; then
      verdict[$suite]="CRASHED${open_test:+ in $open_test} ($(signal_name "$rc"))"
      status=1
    elif [ "$done" -eq 1 ]; then
      verdict[$suite]="ran no test"
    else
      next+=("$suite")
    fi
  done
  if [ "$done" -eq 1 ]; then
    # The program's own verdict: failures, a leak found at its end.
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then status=1; fi
    break
  fi
  if [ -z "$open_suite" ]; then
    echo "run-suites: the program ended outside any suite ($(signal_name "$rc")); not run: ${next[*]}" >&2
    for suite in "${next[@]}"; do verdict[$suite]="not run (the program ended before it)"; done
    status=1
    break
  fi
  remaining=("${next[@]}")
  [ ${#remaining[@]} -gt 0 ] && echo "run-suites: ${open_suite} crashed; running the suites after it again: ${remaining[*]}" >&2
done
# Every test of every suite skipped: the entry skipped, whatever the last run said.
if [ "$status" -ne 1 ]; then
  all_skipped=1
  for suite in "${order[@]}"; do
    case ${verdict[$suite]:-} in skipped*) ;; *) all_skipped=0 ;; esac
  done
  [ "$all_skipped" -eq 1 ] && status=77
fi
echo "Suites of this entry:"
for suite in "${order[@]}"; do echo "  $suite: ${verdict[$suite]:-not run}"; done
exit "$status"
