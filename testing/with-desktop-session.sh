#!/usr/bin/env bash
# Runs a command inside a private desktop session of its own: a fresh home folder
# with XDG folders, a private D-Bus session bus, and a gnome-keyring daemon on it
# whose login keyring is created and unlocked with a test password. Nothing of
# the machine's own session, keyring or trash is touched.
#
#   testing/with-desktop-session.sh <program> [args...]
#
# The program sees PAPERLOOM_TEST_DESKTOP_SESSION=1; tests that need the keychain
# or the trash skip themselves without it.
set -euo pipefail

for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "with-desktop-session: $tool is not installed" >&2; exit 1; }
done

session=$(mktemp -d "${TMPDIR:-/tmp}/paperloom-session-XXXXXX")
cleanup() { rm -rf "$session"; }
trap cleanup EXIT
mkdir -p "$session/home" "$session/data" "$session/config" "$session/cache" "$session/run"
chmod 700 "$session/run"

export HOME="$session/home"
export XDG_DATA_HOME="$session/data"
export XDG_CONFIG_HOME="$session/config"
export XDG_CACHE_HOME="$session/cache"
export XDG_RUNTIME_DIR="$session/run"
export PAPERLOOM_TEST_DESKTOP_SESSION=1
export PAPERLOOM_TEST_OWN_HOME=1
export PAPERLOOM_TEST_KEYRING_PASSWORD="paperloom-test-password"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY

# The inner shell starts the keyring on the private bus, then runs the program;
# the bus (and with it the daemon) ends when the program ends.
set +e
dbus-run-session -- bash -c '
  set -e
  eval "$(printf %s "$PAPERLOOM_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' with-desktop-session "$@" 2> >(grep -v "Failed to set fd limit" >&2)
status=$?
set -e
exit "$status"
