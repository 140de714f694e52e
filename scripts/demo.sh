#!/usr/bin/env bash
# The main job: set up, build, and show webmoat.dll at work under Wine, on real
# blocklist data, through a real feed server on 127.0.0.1 and a full and a patch update.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WEBMOAT_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null 2>&1 || "$root/scripts/build.sh"

# A Wine prefix of its own, so the demo never disturbs the test prefix or the user's.
export WEBMOAT_WINEPREFIX="$root/.wine-demo"
wine_env="$root/scripts/wine-env.sh"
"$wine_env" init
"$wine_env" start
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  "$wine_env" stop
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
cli() { WEBMOAT_DLL="Z:$build/webmoat.dll" "$wine_env" run "$build/tools/webmoat-cli/webmoat-cli.exe" "$@"; }
export WEBMOAT_KEYS_FILE="$build/webmoat-keys.env"

# Start from a clean install in the demo prefix.
"$wine_env" run reg delete 'HKCU\SOFTWARE\Qora Lumen' /f >/dev/null 2>&1 || true
rm -rf "$WEBMOAT_WINEPREFIX"/drive_c/users/*/AppData/Local/Qora\ Lumen

say "Database text from the blocklists of Debian's webext-ublock-origin-chromium"
python3 "$root/scripts/demo/blocklists.py" "$work/v1.txt"
python3 "$root/scripts/demo/versions.py" "$work/v1.txt" "$work/v2.txt" "$work/urls.txt" "$work/changed.txt"

say "Publishing version 1 and starting the feed server on 127.0.0.1"
mkdir -p "$work/feeds"
"$root/tools/webmoat-feed" publish "$work/feeds" 1 "$work/v1.txt" >/dev/null
"$root/tools/webmoat-feed-server" "$work/feeds" --port 0 --port-file "$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
echo "feed server: http://127.0.0.1:$port/Services/qfd.asmx/GetFile"

say "Pointing the library at it, and the first update (a full download)"
cli set-server "http://127.0.0.1:$port/Services/qfd.asmx/GetFile"
cli update && echo "update: ok"

say "Classifying"
cli classify < "$work/urls.txt" | column -t -s $'\t'

cli classify < "$work/changed.txt" > "$work/before.txt"

say "Publishing version 2 (entries added, removed and re-classed) and updating through a patch"
"$root/tools/webmoat-feed" publish "$work/feeds" 2 "$work/v2.txt" >/dev/null
cli update && echo "update: ok"
grep -c 'patches/1-to-2.update' "$work/server.log" >/dev/null && echo "the server sent the patch 1-to-2"

say "Verdicts that changed with version 2"
cli classify < "$work/changed.txt" > "$work/after.txt"
paste "$work/before.txt" <(cut -f2 "$work/after.txt") | sed 's/\t/\tversion 1: /; s/\t\([^\t]*\)$/\tversion 2: \1/' |
  column -t -s $'\t'

say "Status"
cli status
