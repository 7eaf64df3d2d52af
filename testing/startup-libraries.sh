#!/usr/bin/env bash
# The program's start maps no voice engine and no libcurl: ONNX Runtime,
# espeak-ng and the echo canceller are opened when voice is first used, libcurl
# on the first transfer, so none of them may appear among the libraries the
# program needs at its start.
#
#   testing/startup-libraries.sh PATH/TO/paperloom
set -euo pipefail
binary="$1"
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [[ -z "$needed" ]]; then
  echo "no NEEDED entries read from $binary" >&2
  exit 1
fi
status=0
for engine in libonnxruntime libespeak-ng libwebrtc_audio_processing libcurl; do
  if grep -q "^$engine\.so" <<< "$needed"; then
    echo "$binary needs $engine at its start" >&2
    status=1
  fi
done
# What the loader maps in the end, through the libraries the program needs.
if loaded=$(ldd "$binary" 2>/dev/null); then
  for engine in libonnxruntime libespeak-ng libwebrtc_audio_processing libcurl; do
    if grep -q "$engine\.so" <<< "$loaded"; then
      echo "the loader maps $engine when $binary starts" >&2
      status=1
    fi
  done
fi
[[ $status -eq 0 ]] && echo "no voice engine and no libcurl among the libraries of $binary"
exit $status
