#!/usr/bin/env bash
# check_package.sh BUILD SOURCE TESTS OBJDUMP CLANG LLD_LINK LLVM_DLLTOOL ARCH: installs
# the package and checks what a host developer gets from it: a C host built with mingw
# against it through find_package(webmoat), another built the MSVC way (clang for
# i686-pc-windows-msvc and lld-link with /SAFESEH, or x86_64-pc-windows-msvc) against
# webmoat.lib, both run under Wine; import libraries free of build paths; the debug
# symbols beside the DLL; the licence in every component; a native Linux consumer
# refused with the reason.
set -euo pipefail
build="$1" source="$2" tests="$3" objdump="$4" clang="$5" lld_link="$6" dlltool="$7" arch="$8"
if [ "$arch" = x86 ]; then
  toolchain=i686-w64-mingw32 machine=i386 target=i686-pc-windows-msvc safeseh=/safeseh
  kernel32_names='GetStdHandle@4 WriteFile@20 ExitProcess@4'
else
  # x64 has no SafeSEH (its exception tables are part of the image) and no decoration.
  toolchain=x86_64-w64-mingw32 machine=i386:x86-64 target=x86_64-pc-windows-msvc safeseh=
  kernel32_names='GetStdHandle WriteFile ExitProcess'
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/webmoat.dll bin/webmoat.dll.debug bin/webmoat-cli.exe include/webmoat.h lib/webmoat.lib \
            lib/libwebmoat.dll.a lib/cmake/webmoat/webmoatConfig.cmake share/doc/webmoat/LICENSE; do
  test -f "$prefix/$file" || { echo "not installed: $file"; exit 1; }
done

# Real files only: a symlink cannot be run or copied as such on Windows.
if [ -n "$(find "$prefix" -type l)" ]; then echo "installed as symlinks: $(find "$prefix" -type l)"; exit 1; fi

# Without the debug component, no debug file; the DLL names it in its debug link.
cmake --install "$build" --prefix "$work/runtime" --component runtime >/dev/null
test -f "$work/runtime/bin/webmoat.dll" && test ! -e "$work/runtime/bin/webmoat.dll.debug"
# Whatever part a packager takes, the licence comes with it.
for component in runtime development debug; do
  cmake --install "$build" --prefix "$work/$component" --component $component >/dev/null
  cmp "$source/LICENSE" "$work/$component/share/doc/webmoat/LICENSE" || { echo "$component: no LICENSE"; exit 1; }
done
"$objdump" -s -j .gnu_debuglink "$prefix/bin/webmoat.dll" | grep -q ' webmoat\.dll\.debu' ||
  { echo "webmoat.dll has no debug link to webmoat.dll.debug"; exit 1; }
"$objdump" -h "$prefix/bin/webmoat.dll.debug" | grep -q '\.debug_info' || { echo "webmoat.dll.debug: no .debug_info"; exit 1; }
if "$objdump" -h "$prefix/bin/webmoat.dll" | grep -q '\.debug_'; then echo "webmoat.dll is not stripped"; exit 1; fi
# Every floor's code is in the debug file, not only the exports': a crash address in
# any of them resolves to its source line.
units="$("$objdump" --dwarf=info "$prefix/bin/webmoat.dll.debug" | sed -n 's/.*DW_AT_name .*: \(.*\/src\/[a-z]*\)\/.*/\1/p' | sort -u)"
for floor in $(sed -n 's/^\([a-z][a-z]*\).*/\1/p' "$source/cmake/floors.txt"); do
  printf '%s\n' "$units" | grep -q "/src/$floor\$" || { echo "webmoat.dll.debug has nothing of src/$floor"; exit 1; }
done
# The address of the first export resolves to its function in the debug file.
dump="$("$objdump" -p "$prefix/bin/webmoat.dll")"
base="$(printf '%s\n' "$dump" | sed -n 's/^ImageBase\s*//p')"
rva="$(printf '%s\n' "$dump" | sed -n 's/^\s*\[ *0\] +base\[ *1\] \([0-9a-f]*\) Export RVA/\1/p')"
name="$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *0\] //p')"
where="$("${objdump%objdump}addr2line" -f -e "$prefix/bin/webmoat.dll.debug" "$(printf '0x%x' $((0x$base + 0x$rva)))")"
case "$where" in "$name"*exports.cpp:*) ;; *) echo "export $name at $base+$rva resolves to: $where"; exit 1 ;; esac

for lib in webmoat.lib libwebmoat.dll.a; do
  if grep -a -q -e "$(basename "$build")_" -e "$build" "$prefix/lib/$lib"; then
    echo "$lib holds the build folder's path"; exit 1
  fi
done

# The mingw host, through the CMake package.
cmake -S "$tests/host_project" -B "$work/host" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$toolchain.cmake" \
      -Dwebmoat_DIR="$prefix/lib/cmake/webmoat" >/dev/null
cmake --build "$work/host" >/dev/null
cp "$prefix/bin/webmoat.dll" "$work/host/"
"$source/scripts/wine-env.sh" run "$work/host/webmoat_host.exe"

# A consumer that builds for Linux is refused by the package itself, with the reason.
if cmake -S "$tests/host_project" -B "$work/native" -Dwebmoat_DIR="$prefix/lib/cmake/webmoat" >"$work/native.log" 2>&1; then
  echo "a native consumer found the package"; exit 1
fi
grep -q "webmoat is a Windows DLL, and this project builds for Linux" "$work/native.log" ||
  { cat "$work/native.log"; echo "a native consumer is refused without the reason"; exit 1; }

# The MSVC-style host. No Windows SDK here: the import library of the three kernel32
# functions it calls is made the way the SDK's are.
msvc="$work/msvc"
mkdir -p "$msvc"
printf 'LIBRARY kernel32.dll\nEXPORTS\n' >"$msvc/kernel32.def"
printf '  %s\n' $kernel32_names >>"$msvc/kernel32.def"
"$dlltool" -m "$machine" -k -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
"$clang" --target="$target" -ffreestanding -O1 -Wall -Werror -I"$prefix/include" \
         -c "$tests/msvc_host/host.c" -o "$msvc/host.obj"
"$lld_link" /nologo $safeseh /entry:host_entry /subsystem:console /nodefaultlib /out:"$msvc/msvc_host.exe" \
            "$msvc/host.obj" "$prefix/lib/webmoat.lib" "$msvc/kernel32.lib"
cp "$prefix/bin/webmoat.dll" "$msvc/"
"$source/scripts/wine-env.sh" run "$msvc/msvc_host.exe"
