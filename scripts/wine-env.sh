#!/usr/bin/env bash
# The project's Wine environment. Everything that runs a Windows program here goes
# through this script, so no run ever touches the user's own default prefix.
#   wine-env.sh init          create the prefix if it is missing
#   wine-env.sh start|stop    keep a wineserver alive across many runs / stop it
#   wine-env.sh run PROG ARGS run a Windows program in the prefix
#   wine-env.sh prefix        print the prefix's folder
# WEBMOAT_ARCH picks the prefix: x86 (the default) is the 32-bit prefix .wine/; x64 is
# the 64-bit prefix .wine64/, run by Wine's 64-bit loader, where 32-bit programs run
# too (WoW64). WEBMOAT_WINEPREFIX names another folder for either.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
case "${WEBMOAT_ARCH:-x86}" in
  x86)
    export WINEPREFIX="${WEBMOAT_WINEPREFIX:-$root/.wine}"
    export WINEARCH=win32
    loader=wine
    ;;
  x64)
    export WINEPREFIX="${WEBMOAT_WINEPREFIX:-$root/.wine64}"
    export WINEARCH=win64
    # /usr/bin/wine takes the 32-bit loader whenever wine32 is installed; that loader
    # cannot run a 64-bit prefix.
    loader=/usr/lib/wine/wine64
    [ -x "$loader" ] || loader="$(command -v wine64 || echo wine64)"
    export WINELOADER="$loader"
    ;;
  *) echo "wine-env: WEBMOAT_ARCH must be x86 or x64, not '$WEBMOAT_ARCH'" >&2; exit 2 ;;
esac
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY

cmd="${1:-}"; shift || true
case "$cmd" in
  init)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      "$loader" wineboot -i >/dev/null 2>&1 || true
      wineserver -w
    fi
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-env: could not create $WINEPREFIX" >&2; exit 1; }
    ;;
  start)
    # Detached from every pipe: wineserver and the services that the first program
    # starts would otherwise hold a caller's output open (and make CTest wait forever).
    wineserver -p </dev/null >/dev/null 2>&1 || true
    "$loader" cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)  wineserver -k 2>/dev/null || true ;;
  run)   exec "$loader" "$@" ;;
  prefix) echo "$WINEPREFIX" ;;
  *) echo "usage: wine-env.sh init|start|stop|run PROG [ARGS]|prefix" >&2; exit 2 ;;
esac
