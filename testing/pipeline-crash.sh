#!/usr/bin/env bash
# A reprocess batch killed with SIGKILL at random points, several times over:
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

# The new versions, from a batch that was never interrupted.
make_library "$work/expected"
"$inv" pipeline_reprocess_batch "$(args "$work/expected")" > "$work/expected.out" 2>&1 || fail "reference batch: $(cat "$work/expected.out")"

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

# Only a kill that lands while the batch runs counts: a round whose batch ended
# before its kill is run again with an earlier kill, and a round none of whose
# tries landed fails.
landed=0
for round in $(seq 1 $rounds); do
  hit=0
  for try in 1 2 3 4 5; do
    # Every try starts from the old versions (no tags or references yet)...
    rm -f "$lib"/*/tags.yaml "$lib"/*/references.json
    "$inv" pipeline_reprocess_batch "$(args "$lib")" > /dev/null 2>&1 &
    pid=$!
    # ...and is killed at a random moment once the first new file is there
    # (the later tries sooner).
    for _ in $(seq 1 600); do
      compgen -G "$lib/*/references.json" > /dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    [ "$try" -eq 1 ] && sleep "0.$(( RANDOM % 3 ))$(( RANDOM % 10 ))"
    [ "$try" -eq 2 ] && sleep "0.0$(( RANDOM % 10 ))"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=$?
    check_files "after kill $round (try $try)"
    # 128 + 9: the batch died of the kill, not at its end.
    if [ "$status" -eq 137 ]; then
      hit=1
      break
    fi
    echo "note: round $round, try $try: the batch ended (status $status) before its kill"
  done
  if [ "$hit" -eq 1 ]; then
    landed=$((landed + 1))
  else
    fail "round $round: no kill landed while the batch ran"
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
