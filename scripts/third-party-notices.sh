#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES to standard output: the licences of everything linked
# statically into webmoat.dll and webmoat-cli.exe, as a binary distribution of them
# requires. The texts come from the sources the build used: libbzip2's LICENSE from
# third_party/bzip2, the mingw-w64 runtime's and winpthreads' from Debian's copyright
# file of mingw-w64-*-dev, and the GCC Runtime Library Exception (libgcc, libstdc++)
# from Debian's copyright file of the mingw-w64 GCC.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bzip2_license="${WEBMOAT_BZIP2_DIR:-$root/third_party/bzip2}/LICENSE"
mingw_copyright=/usr/share/doc/mingw-w64-i686-dev/copyright
gcc_copyright=/usr/share/doc/gcc-mingw-w64-base/copyright
[ -f "$gcc_copyright" ] || gcc_copyright=/usr/share/doc/gcc-12-base/copyright
for file in "$bzip2_license" "$mingw_copyright" "$gcc_copyright"; do
  [ -f "$file" ] || { echo "third-party-notices: missing $file" >&2; exit 1; }
done
rule() { printf '\n%s\n%s\n\n' "================================================================================" "$1"; }

cat <<'TEXT'
Third-party software in webmoat.dll and webmoat-cli.exe (x86 and x64)

Both modules link their runtimes statically, so they hold parts of:

1. libbzip2 (bzip2 1.0.x), in webmoat.dll: compression of feeds.
2. The mingw-w64 runtime (its C runtime start-up and support code) and winpthreads,
   in both modules.
3. libgcc and libstdc++ of GCC 12 (the mingw-w64 cross compiler), in both modules:
   GNU General Public License version 3 with the GCC Runtime Library Exception 3.1,
   which lets code compiled with GCC and linked with these libraries be distributed
   under terms of its owner's choice.

Their licences follow.
TEXT
rule "1. libbzip2: LICENSE of the bzip2 source"
cat "$bzip2_license"
rule "2. The mingw-w64 runtime and winpthreads: the copyright file of Debian's mingw-w64 packages"
cat "$mingw_copyright"
rule "3. libgcc and libstdc++: the GCC Runtime Library Exception (from Debian's copyright file of the mingw-w64 GCC)"
sed -n '/^GCC RUNTIME LIBRARY EXCEPTION/,/requirements of the license of GCC\./p' "$gcc_copyright"
