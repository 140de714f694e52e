#!/usr/bin/env bash
# check_fault_point.sh RELEASE_DLL [FAULT_DLL]: the fault point's setting is compiled into
# the fault variant only. The name is searched as UTF-16 and as 8-bit text.
set -euo pipefail
release="$1" faults="${2:-}"
name=WEBMOAT_FAULT_AFTER_LOG_LINE
for dll in "$release" $faults; do
  [ -f "$dll" ] || { echo "$dll is missing"; exit 1; }
done
has_name() { { strings -a -el "$1"; strings -a "$1"; } | grep -c "$name" >/dev/null; }
if has_name "$release"; then
  echo "$release contains the fault point ($name)"; exit 1
fi
echo "$(basename "$release"): no fault point"
if [ -n "$faults" ]; then
  has_name "$faults" || { echo "$faults lacks the fault point: the check above proves nothing"; exit 1; }
  echo "$(basename "$faults"): fault point present"
fi
