#!/usr/bin/env bash
# check_package.sh BUILD SOURCE HOST_PROJECT: installs the package, builds a C host
# against it with find_package(webmoat), and runs the host under Wine.
set -euo pipefail
build="$1" source="$2" project="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/lib/webmoat.lib" && test -f "$work/prefix/lib/libwebmoat.dll.a" && test -f "$work/prefix/include/webmoat.h"
cmake -S "$project" -B "$work/host" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/i686-w64-mingw32.cmake" \
      -Dwebmoat_DIR="$work/prefix/lib/cmake/webmoat" >/dev/null
cmake --build "$work/host" >/dev/null
cp "$work/prefix/bin/webmoat.dll" "$work/host/"
"$source/scripts/wine-env.sh" run "$work/host/webmoat_host.exe"
