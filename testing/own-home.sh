#!/usr/bin/env bash
# Runs a test command in a home folder of its own, with none of the caller's XDG
# folders set, and removes it afterwards: nothing in the home of whoever runs
# the tests changes an answer.
#
#   testing/own-home.sh <program> [args...]
set -uo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/pl-test-home-XXXXXX")
trap 'chmod -R u+rwx "$home" 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home" PAPERLOOM_TEST_OWN_HOME=1
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
"$@"
