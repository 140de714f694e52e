#!/usr/bin/env bash
# Configures and builds the project with the cross toolchain, with $WEBMOAT_JOBS
# parallel jobs (default: one per processor). $WEBMOAT_ARCH picks the architecture: x86
# (the default) builds in build/, x64 in build-x64/; $WEBMOAT_BUILD_DIR names another
# folder. Extra arguments go to the CMake configure step, e.g. -DWEBMOAT_FEED_KEY=...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${WEBMOAT_ARCH:-x86}" in
  x86) toolchain=i686-w64-mingw32; default_build="$root/build" ;;
  x64) toolchain=x86_64-w64-mingw32; default_build="$root/build-x64" ;;
  *) echo "build.sh: WEBMOAT_ARCH must be x86 or x64" >&2; exit 2 ;;
esac
build="${WEBMOAT_BUILD_DIR:-$default_build}"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" "$@" >/dev/null
cmake --build "$build" -j"${WEBMOAT_JOBS:-$(nproc)}"
