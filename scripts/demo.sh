#!/usr/bin/env bash
# The main job: set up, build, and show webmoat.dll at work under Wine, on real
# blocklist data, through a real feed server on 127.0.0.1 and a full and a patch update.
# The feed is served as in production: Debian's nginx with the configuration of
# `webmoat-feed nginx`, whose access log `webmoat-feed stats` reads at the end.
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
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; fi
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

say "Publishing version 1 and serving it with nginx on 127.0.0.1"
mkdir -p "$work/feeds" "$work/nginx"
"$root/tools/webmoat-feed" publish "$work/feeds" 1 "$work/v1.txt" >/dev/null
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$root/tools/webmoat-feed" nginx "$work/feeds" --listen "127.0.0.1:$port" \
  --access-log "$work/access.log" --output "$work/feed.conf"
# nginx's own files in the scratch folder. Run as root, its workers stay root: as
# nobody they could not read the scratch folder (mode 0700).
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log notice;
$([ "$(id -u)" = 0 ] && echo "user root root;")
events { worker_connections 64; }
http {
    access_log off;
$(for kind in client_body proxy fastcgi uwsgi scgi; do echo "    ${kind}_temp_path $work/nginx/$kind;"; done)
    include $work/feed.conf;
}
CONF
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
server_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
echo "feed server: http://127.0.0.1:$port/Services/qfd.asmx/GetFile (nginx, configured by webmoat-feed nginx)"

say "Pointing the library at it, and the first update (a full download)"
cli set-server "http://127.0.0.1:$port/Services/qfd.asmx/GetFile"
cli update && echo "update: ok"

say "Classifying"
cli classify < "$work/urls.txt" | column -t -s $'\t'

cli classify < "$work/changed.txt" > "$work/before.txt"

say "Publishing version 2 (entries added, removed and re-classed) and updating through a patch"
"$root/tools/webmoat-feed" publish "$work/feeds" 2 "$work/v2.txt" --nginx-config "$work/feed.conf" >/dev/null
kill -HUP "$server_pid"  # nginx -s reload, for this nginx
for _ in $(seq 100); do
  python3 "$root/scripts/demo/ask.py" "$port" query 2 | grep -q '^query as version 2 -> 200;' && break
  sleep 0.1
done
cli update && echo "update: ok"
grep -q '"path":"/patches/1-to-2.update","status":200' "$work/access.log" && echo "the server sent the patch 1-to-2"

say "Verdicts that changed with version 2"
cli classify < "$work/changed.txt" > "$work/after.txt"
paste "$work/before.txt" <(cut -f2 "$work/after.txt") | sed 's/\t/\tversion 1: /; s/\t\([^\t]*\)$/\tversion 2: \1/' |
  column -t -s $'\t'

say "Status"
cli status

say "What nginx tells a cache: the downloads never change, the query's answer is not kept"
python3 "$root/scripts/demo/ask.py" "$port" query 1
python3 "$root/scripts/demo/ask.py" "$port" head /patches/1-to-2.update
python3 "$root/scripts/demo/ask.py" "$port" head /feeds/2.db

say "The feed folder as the publisher sees it"
"$root/tools/webmoat-feed" status "$work/feeds"

say "Serving stats from nginx's access log (the library is 127.0.0.1; 127.0.0.2 only asked)"
chart="$build/demo-clients.svg"
"$root/tools/webmoat-feed" stats "$work/access.log" --svg "$chart"
echo "a chart of the clients per version by day: $chart"
