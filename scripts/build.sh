#!/usr/bin/env bash
# Configures and builds the project in build/ (or $WEBMOAT_BUILD_DIR) with the cross
# toolchain, with $WEBMOAT_JOBS parallel jobs (default: one per processor). Extra
# arguments go to the CMake configure step, e.g. -DWEBMOAT_FEED_KEY=...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WEBMOAT_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" "$@" >/dev/null
cmake --build "$build" -j"${WEBMOAT_JOBS:-$(nproc)}"
