#!/usr/bin/env bash
# small_disk.sh PROGRAM GTEST_FILTER -- DRIVER...: runs PROGRAM's small-disk rows with the
# feed folder on a 1 MiB tmpfs. The library writes no feed folder that is a mount point
# or a link (either shows as a reparse point), so the tmpfs holds the whole local
# application-data folder, in a prefix of the run's own where nothing else lives there;
# that prefix's temp folder (the log's) moves off the small disk. The program finds the
# product name in WEBMOAT_SMALL_DISK_PRODUCT. Mounting takes root (as in CI); elsewhere
# the test is skipped (exit 77).
set -euo pipefail
program="$1" filter="$2"; shift 2
[ "${1:-}" = "--" ] && shift
root="$(cd "$(dirname "$0")/../.." && pwd)"
wine_env="$root/scripts/wine-env.sh"

if [ "$(id -u)" != 0 ]; then
  echo "skipped: mounting a small tmpfs needs root (and mount rights in this container)"
  exit 77
fi
prefix="$(mktemp -d /tmp/webmoat-small-disk.XXXXXX)"
export WEBMOAT_WINEPREFIX="$prefix"
mount_point=""
cleanup() {
  "$wine_env" stop
  [ -n "$mount_point" ] && umount "$mount_point" 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

"$wine_env" init
"$wine_env" start
for name in TEMP TMP; do
  "$wine_env" run reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d 'C:\windows\temp' /f >/dev/null 2>&1
done
local_windows="$("$wine_env" run cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')"
local_unix="$("$wine_env" run winepath -u "$local_windows" 2>/dev/null | tr -d '\r')"
local_unix="${local_unix%/}"
[ -d "$local_unix" ] || { echo "cannot find the prefix's local application data ($local_windows)"; exit 1; }
if ! mount -t tmpfs -o size=1m,mode=0755 webmoat-small-disk "$local_unix" 2>/dev/null; then
  echo "skipped: mounting a small tmpfs needs root (and mount rights in this container)"
  exit 77
fi
mount_point="$local_unix"

WEBMOAT_SMALL_DISK_PRODUCT="WebmoatSmallDisk$$" "$@" "$program" --gtest_filter="$filter"
