#!/usr/bin/env bash
# The main job: set up, build webmoat.dll and show it working under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WEBMOAT_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
"$root/scripts/build.sh"

echo "== webmoat.dll"
file "$build/webmoat.dll" 2>/dev/null || true
echo "imports:"
i686-w64-mingw32-objdump -p "$build/webmoat.dll" | sed -n 's/^\tDLL Name: /  /p'

"$root/scripts/wine-env.sh" start
trap '"$root/scripts/wine-env.sh" stop' EXIT
echo "== loading it the way a host does"
"$root/scripts/wine-env.sh" run "$build/tools/smoke-host/webmoat-smoke.exe" "$build/webmoat.dll"
