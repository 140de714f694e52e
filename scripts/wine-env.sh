#!/usr/bin/env bash
# The project's Wine environment. Everything that runs a Windows program here goes
# through this script, so no run ever touches the user's own default prefix.
#   wine-env.sh init          create the 32-bit prefix if it is missing
#   wine-env.sh start|stop    keep a wineserver alive across many runs / stop it
#   wine-env.sh run PROG ARGS run a Windows program in the prefix
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WEBMOAT_WINEPREFIX:-$root/.wine}"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY

cmd="${1:-}"; shift || true
case "$cmd" in
  init)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
    fi
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-env: could not create $WINEPREFIX" >&2; exit 1; }
    ;;
  start)
    # Detached from every pipe: wineserver and the services that the first program
    # starts would otherwise hold a caller's output open (and make CTest wait forever).
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)  wineserver -k 2>/dev/null || true ;;
  run)   exec wine "$@" ;;
  prefix) echo "$WINEPREFIX" ;;
  *) echo "usage: wine-env.sh init|start|stop|run PROG [ARGS]|prefix" >&2; exit 2 ;;
esac
