#!/usr/bin/env bash
# The whole test run: set-up, then for each architecture a build and every test under
# Wine, x86 first (build/, the 32-bit prefix .wine/), then x64 (build-x64/, the 64-bit
# prefix .wine64/).
#   scripts/test.sh [--arch x86|x64] [CTEST ARGUMENTS...]
# --arch runs one architecture only; the other arguments go to ctest (for example
# -L core, or -R test_feed). WEBMOAT_BUILD_DIR names the x86 build folder,
# WEBMOAT_BUILD_DIR_X64 the x64 one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arches=(x86 x64)
if [ "${1:-}" = --arch ]; then
  case "${2:-}" in
    x86|x64) arches=("$2") ;;
    *) echo "usage: test.sh [--arch x86|x64] [CTEST ARGUMENTS...]" >&2; exit 2 ;;
  esac
  shift 2
fi

"$root/scripts/setup.sh"

status=0
summary=()
for arch in "${arches[@]}"; do
  if [ "$arch" = x86 ]; then build="${WEBMOAT_BUILD_DIR:-$root/build}"; else build="${WEBMOAT_BUILD_DIR_X64:-$root/build-x64}"; fi
  echo "=== $arch: $build"
  start=$(date +%s)
  # The crash tests need the fault variant of the DLL (webmoat_faults.dll).
  half=0
  # The x64 build takes the x86 build's feed keys (when it has none of its own yet), so
  # that the hosts of both architectures read one feed in the cross-architecture test.
  if [ "$arch" = x64 ] && [ ! -f "$build/webmoat-keys.env" ] && [ -f "${WEBMOAT_BUILD_DIR:-$root/build}/webmoat-keys.env" ]; then
    mkdir -p "$build"
    cp "${WEBMOAT_BUILD_DIR:-$root/build}/webmoat-keys.env" "$build/webmoat-keys.env"
  fi
  WEBMOAT_ARCH=$arch WEBMOAT_BUILD_DIR="$build" "$root/scripts/build.sh" -DWEBMOAT_FAULT_INJECTION=ON || half=$?
  if [ $half = 0 ]; then
    # One wineserver for the whole half: a warm server starts each program in a
    # fraction of the time of a cold one.
    WEBMOAT_ARCH=$arch "$root/scripts/wine-env.sh" start
    (cd "$build" && ctest --output-on-failure --timeout 600 "$@") || half=$?
    WEBMOAT_ARCH=$arch "$root/scripts/wine-env.sh" stop
  fi
  [ $half = 0 ] || status=1
  summary+=("$arch: $([ $half = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s")
done
printf '=== %s\n' "${summary[@]}"
exit $status
