#!/usr/bin/env bash
# small_disk.sh PROGRAM GTEST_FILTER -- DRIVER...: runs PROGRAM's small-disk rows with the
# feed folder on a 1 MiB tmpfs. Wine's C: drive is a folder of the Linux file system, so
# the product folder under the prefix's local application data becomes a link to the
# mount; the program finds the product name in WEBMOAT_SMALL_DISK_PRODUCT. Mounting
# takes root (as in CI); elsewhere the test is skipped (exit 77).
set -euo pipefail
program="$1" filter="$2"; shift 2
[ "${1:-}" = "--" ] && shift
root="$(cd "$(dirname "$0")/../.." && pwd)"

mount_point="$(mktemp -d /tmp/webmoat-small-disk.XXXXXX)"
if [ "$(id -u)" != 0 ] || ! mount -t tmpfs -o size=1m,mode=0755 webmoat-small-disk "$mount_point" 2>/dev/null; then
  rmdir "$mount_point"
  echo "skipped: mounting a small tmpfs needs root (and mount rights in this container)"
  exit 77
fi
product="WebmoatSmallDisk$$"
local_unix=""
cleanup() {
  [ -n "$local_unix" ] && rm -f "$local_unix/$product"
  umount "$mount_point" 2>/dev/null || true
  rmdir "$mount_point" 2>/dev/null || true
}
trap cleanup EXIT

local_windows="$("$root/scripts/wine-env.sh" run cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')"
local_unix="$("$root/scripts/wine-env.sh" run winepath -u "$local_windows" 2>/dev/null | tr -d '\r')"
local_unix="${local_unix%/}"
[ -d "$local_unix" ] || { echo "cannot find the prefix's local application data ($local_windows)"; exit 1; }
ln -s "$mount_point" "$local_unix/$product"

WEBMOAT_SMALL_DISK_PRODUCT="$product" "$@" "$program" --gtest_filter="$filter"
