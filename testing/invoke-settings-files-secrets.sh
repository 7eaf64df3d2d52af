#!/usr/bin/env bash
# The settings, file and secret commands through the real guard and dispatcher
# (paperloom-invoke), inside the private desktop session of with-desktop-session.sh.
#
#   testing/invoke-settings-files-secrets.sh <paperloom-invoke>
set -uo pipefail
inv=$1
failures=0

# expect NAME ARGS EXPECTED: the command's printed answer (or error text) must match.
expect() {
  local got
  got=$("$inv" "$1" "$2" 2>&1)
  if [ "$got" != "$3" ]; then
    echo "FAIL: $1 $2"
    echo "  expected: $3"
    echo "  got:      $got"
    failures=$((failures + 1))
  fi
}

lib="$HOME/library"
mkdir -p "$lib" && echo '{}' > "$lib/paperloom.json"

expect app_get_last_root '{}' 'null'
expect app_set_last_root "{\"rootPath\":\"$lib\"}" 'null'
expect app_get_recent_roots '{}' "[\"$lib\"]"
expect app_get_last_root '{}' "\"$lib\""
expect app_set_prefs '{"prefsJson":"{\"b\":1,\"a\":2}"}' 'null'
expect app_get_prefs '{}' '"{\"a\":2,\"b\":1}"'
mode=$(stat -c %a "$XDG_CONFIG_HOME/paperloom/settings.json")
[ "$mode" = 600 ] || { echo "FAIL: settings.json has mode $mode"; failures=$((failures + 1)); }

expect secret_store_set '{"key":" invoke-key ","value":"s3cret"}' 'null'
expect secret_store_get '{"key":"invoke-key"}' '"s3cret"'
[ "$(secret-tool lookup service com.paperloom.app username invoke-key)" = s3cret ] ||
  { echo "FAIL: secret-tool does not see the item"; failures=$((failures + 1)); }
expect secret_store_delete '{"key":"invoke-key"}' 'null'
expect secret_store_get '{"key":"invoke-key"}' 'null'

expect applock_has_passcode '{}' 'false'
expect applock_set_passcode '{"passcode":"246"}' 'passcode must be at least 4 characters'
expect applock_set_passcode '{"passcode":"2468"}' 'null'
expect applock_verify_passcode '{"passcode":"2468"}' 'true'
expect applock_verify_passcode '{"passcode":"2469"}' 'false'
expect applock_clear_passcode '{}' 'null'
expect applock_has_passcode '{}' 'false'

# The page writes inside a library; its reads keep the credential guard.
mkdir -p "$lib/.paperloom"
expect fs_write_text "{\"filePath\":\"$lib/notes/a.md\",\"contents\":\"hello\"}" 'null'
expect fs_read_text "{\"filePath\":\"$lib/notes/a.md\"}" '"hello"'
expect fs_read_text "{\"filePath\":\"$HOME/.ssh/id_ed25519\"}" 'access denied: path is a protected credential location'
expect fs_exists "{\"filePath\":\"$lib/notes/a.md\"}" 'true'
expect fs_trash "{\"targetPath\":\"$lib/notes/a.md\"}" 'null'
expect fs_exists "{\"filePath\":\"$lib/notes/a.md\"}" 'false'
trash-list | grep -q " $lib/notes/a.md$" || { echo "FAIL: the trash does not list the file"; failures=$((failures + 1)); }
# Outside a library, and at the start-up, git and program entries anywhere, nothing is written.
floor='access denied: path is a start-up, configuration or program file that no page may write'
for f in "$HOME/.gitconfig" "$HOME/.bash_aliases" "$XDG_CONFIG_HOME/paperloom/settings.json" "$XDG_CONFIG_HOME/git/config" \
         "$HOME/.local/bin/ls" "$lib/.git/hooks/pre-commit"; do
  expect fs_write_text "{\"filePath\":\"$f\",\"contents\":\"x\"}" "$floor"
  expect share_save_copy "{\"source\":\"$lib/paperloom.json\",\"destination\":\"$f\"}" "$floor"
done
grep -q '"x"' "$XDG_CONFIG_HOME/paperloom/settings.json" && { echo "FAIL: settings.json was written"; failures=$((failures + 1)); }
expect fs_write_text "{\"filePath\":\"$HOME/notes/a.md\",\"contents\":\"hello\"}" \
  "not allowed to write $HOME/notes/a.md: the program writes only inside a library, its own export folder, or a place picked in a file dialog"
[ -e "$HOME/notes/a.md" ] && { echo "FAIL: a file was written outside the library"; failures=$((failures + 1)); }

expect account_cancel_browser_sign_in '{}' 'null'
expect account_browser_sign_in '{"site":"ftp://example.org"}' "The Orvanta server address isn't a web address."

if [ "$failures" -ne 0 ]; then
  echo "$failures command checks failed"
  exit 1
fi
echo "all command checks passed"
