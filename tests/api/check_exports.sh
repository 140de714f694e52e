#!/usr/bin/env bash
# check_exports.sh OBJDUMP DLL DEF: exactly the thirteen exports, undecorated, each at the
# ordinal DEF pins; only system imports.
set -euo pipefail
objdump="$1" dll="$2" def="$3"
expected="qora_webmoat_classify
qora_webmoat_classify_mb
qora_webmoat_hoverlens_is_enabled
qora_webmoat_init
qora_webmoat_init_async
qora_webmoat_init_wait
qora_webmoat_set_feed_server_url
qora_webmoat_status
qora_webmoat_update_interval_support
qora_webmoat_urldb_update
qora_webmoat_urldb_update_async
qora_webmoat_urldb_update_wait
qora_webmoat_version"
dump="$("$objdump" -p "$dll")"
actual="$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)"
if [ "$actual" != "$expected" ]; then
  echo "exports differ:"; diff <(echo "$expected") <(echo "$actual") || true; exit 1
fi
# Ordinals: the name table's index plus the ordinal base, against "name @N" of the .def.
base="$(printf '%s\n' "$dump" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\)/\1/p')"
ordinals="$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^\s*\[ *\([0-9]*\)\] \(.*\)$/\2 \1/p' | while read -r name index; do echo "$name @$((index + base))"; done | sort)"
pinned="$(sed -n 's/^ *\(qora_webmoat_[a-z_]*\) @\([0-9]*\)$/\1 @\2/p' "$def" | sort)"
if [ "$ordinals" != "$pinned" ] || [ "$(printf '%s\n' "$pinned" | wc -l)" != 13 ]; then
  echo "ordinals differ from $def:"; diff <(echo "$pinned") <(echo "$ordinals") || true; exit 1
fi
imports="$(printf '%s\n' "$dump" | sed -n 's/^\tDLL Name: //p' | tr 'a-z' 'A-Z' | sort)"
for name in $imports; do
  case "$name" in
    KERNEL32.DLL|ADVAPI32.DLL|WININET.DLL|SHELL32.DLL|MSVCRT.DLL|USER32.DLL|BCRYPT.DLL) ;;
    *) echo "unexpected import: $name"; exit 1 ;;
  esac
done
echo "exports: 13 as expected, at their pinned ordinals; imports: $(echo $imports)"
