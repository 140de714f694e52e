#!/usr/bin/env bash
# check_fault_point.sh RELEASE_DLL [FAULT_DLL]: the fault point's setting, and the
# settings that shorten the network bounds, are compiled into the fault variant only.
# Each name is searched as UTF-16 and as 8-bit text.
set -euo pipefail
release="$1" faults="${2:-}"
names="WEBMOAT_FAULT_AFTER_LOG_LINE WEBMOAT_TEST_NETWORK_TIMEOUT_MS WEBMOAT_TEST_UPDATE_DEADLINE_MS"
for dll in "$release" $faults; do
  [ -f "$dll" ] || { echo "$dll is missing"; exit 1; }
done
has_name() { { strings -a -el "$1"; strings -a "$1"; } | grep -c "$2" >/dev/null; }
for name in $names; do
  if has_name "$release" "$name"; then
    echo "$release contains a test setting ($name)"; exit 1
  fi
  if [ -n "$faults" ] && ! has_name "$faults" "$name"; then
    echo "$faults lacks $name: the check above proves nothing"; exit 1
  fi
done
echo "$(basename "$release"): no test settings${faults:+; $(basename "$faults"): all present}"
