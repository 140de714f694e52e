#!/usr/bin/env bash
# The whole test run: set-up, build, and every test under Wine. Extra arguments go to
# ctest (for example -L core, or -R test_feed).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WEBMOAT_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
# The crash tests need the fault variant of the DLL (webmoat_faults.dll).
"$root/scripts/build.sh" -DWEBMOAT_FAULT_INJECTION=ON

# One wineserver for the whole run: a warm server starts each program in a fraction of
# the time of a cold one.
"$root/scripts/wine-env.sh" start
trap '"$root/scripts/wine-env.sh" stop' EXIT
cd "$build"
ctest --output-on-failure --timeout 600 "$@"
