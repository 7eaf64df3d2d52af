#!/usr/bin/env bash
# A reprocess batch killed with SIGKILL at its work, several times over (held at
# a pause point of a file write chosen at random, so every kill lands mid-batch):
# every paper file must then be its old or its new version (never torn), the
# index must open, and a batch run to the end afterwards must complete and
# leave no temporary file behind.
#
#   testing/pipeline-crash.sh <paperloom-invoke> <source dir>
set -uo pipefail
inv=$1
src=$2
papers=60
rounds=6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

make_library() {
  local lib=$1
  mkdir -p "$lib/.paperloom"
  echo '{}' > "$lib/paperloom.json"
  echo '{"tags":["widgets","gadgets","quantum"]}' > "$lib/.paperloom/tag-registry.json"
  for i in $(seq -w 1 $papers); do
    local id="0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1${i}0"
    mkdir -p "$lib/$id/source"
    printf 'id: "%s"\ntitle: "Paper %s"\nauthors: ["A. Author"]\nabstract: "About widgets and gadgets."\n' "$id" "$i" \
      > "$lib/$id/metadata.yaml"
    cp "$src/core/pipeline/testdata/bbl/refs.bib" "$lib/$id/source/refs.bib"
  done
}

args() { printf '{"args":{"rootPath":"%s","options":{"references":true,"autoTag":true},"concurrency":4}}' "$1"; }

# The new versions, from a batch that was never interrupted; its trace names
# the files it writes there, each a place a later batch can be held at.
make_library "$work/expected"
PAPERLOOM_PAUSE_TRACE="$work/trace" "$inv" pipeline_reprocess_batch "$(args "$work/expected")" > "$work/expected.out" 2>&1 \
  || fail "reference batch: $(cat "$work/expected.out")"
writes=$(grep -c "^atomic:write	$work/expected/" "$work/trace" 2>/dev/null || true)
[ "${writes:-0}" -gt 0 ] || fail "the reference batch passed no pause point in its library"

lib="$work/lib"
make_library "$lib"

check_files() {
  local when=$1
  for dir in "$lib"/0b5ad0f6-*; do
    local id=${dir##*/}
    for f in tags.yaml references.json metadata.yaml; do
      [ -e "$dir/$f" ] || continue
      if [ "$f" = metadata.yaml ]; then
        cmp -s "$dir/$f" "$work/expected/$id/$f" || fail "$when: $id/$f changed"
      elif ! cmp -s "$dir/$f" "$work/expected/$id/$f"; then
        fail "$when: $id/$f is neither the old nor the new version"
      fi
    done
  done
}

# Each round holds the batch at one of its file writes (the program reports
# its arrival there and waits), at random among the first nine tenths, and kills
# it there: every kill lands mid-batch.
landed=0
for round in $(seq 1 $rounds); do
  # Every round starts from the old versions (no tags or references yet).
  rm -f "$lib"/*/tags.yaml "$lib"/*/references.json "$work/held"
  at=$(( RANDOM % (writes * 9 / 10 > 0 ? writes * 9 / 10 : 1) + 1 ))
  PAPERLOOM_PAUSE_AT="atomic:write#$at" PAPERLOOM_PAUSE_REPORT="$work/held" \
    "$inv" pipeline_reprocess_batch "$(args "$lib")" > /dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 3000); do
    [ -s "$work/held" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  check_files "after kill $round (held at write $at of $writes)"
  # 128 + 9: the batch died of the kill, held at its work, not at its end.
  if [ "$status" -eq 137 ] && [ -s "$work/held" ]; then
    landed=$((landed + 1))
  else
    fail "round $round: the batch was not held at write $at of $writes (status $status)"
  fi
  "$inv" paper_get_connections "{\"args\":{\"rootPath\":\"$lib\",\"paperId\":\"x\"}}" > /dev/null 2>&1 \
    || fail "after kill $round: the index does not open"
done

out=$("$inv" pipeline_reprocess_batch "$(args "$lib")" 2>&1) || fail "final batch: $out"
case "$out" in
  *"\"processed\":$papers,"*"\"failures\":0,"*) ;;
  *) fail "final batch did not complete cleanly: $out" ;;
esac
check_files "after the final batch"
for dir in "$lib"/0b5ad0f6-*; do
  for f in tags.yaml references.json; do
    [ -e "$dir/$f" ] || fail "after the final batch: ${dir##*/}/$f missing"
  done
done
leftovers=$(find "$lib" -name '*.tmp.*' -o -name '.source.new-*' -o -name '.source.old-*' | head -5)
[ -z "$leftovers" ] || fail "temporary files left behind: $leftovers"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "pipeline crash test: $landed of $rounds kills landed mid-batch, all survived"
