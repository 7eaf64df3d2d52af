#!/usr/bin/env bash
# Runs a command beside a PulseAudio server of its own in user space, with one
# null sink as the default sink and that sink's monitor as the default source: what
# ALSA's "pulse" device plays comes back on its capture side in real time, with no
# sound card. The server, its runtime folder and its home go when the command ends.
set -euo pipefail
dir=$(mktemp -d /tmp/paperloom-pulse-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run/pulse"
mkdir -p "$HOME" "$PULSE_RUNTIME_PATH"
export PAPERLOOM_TEST_OWN_HOME=1
chmod 700 "$XDG_RUNTIME_DIR"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr --log-level=error \
  --load="module-native-protocol-unix" \
  --load="module-null-sink sink_name=paperloom_null rate=48000 channels=2" \
  2>"$dir/pulse.log" &
pid=$!
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then break; fi
  sleep 0.05
done
if ! pactl info >/dev/null 2>&1; then
  echo "with-pulseaudio: the server did not start" >&2
  cat "$dir/pulse.log" >&2
  exit 1
fi
pactl set-default-sink paperloom_null
pactl set-default-source paperloom_null.monitor
export PAPERLOOM_TEST_PULSE=1
"$@"
