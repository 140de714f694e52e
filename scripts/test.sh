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
  # The x64 build takes the x86 build's feed keys, so that the hosts of both
  # architectures read one feed in the cross-architecture test; keys of its own (from a
  # build made before the x86 one) are replaced, and the x64 build is rebuilt with them.
  x86_keys="${WEBMOAT_BUILD_DIR:-$root/build}/webmoat-keys.env"
  if [ "$arch" = x64 ] && [ -f "$x86_keys" ] && ! cmp -s "$x86_keys" "$build/webmoat-keys.env"; then
    [ -f "$build/webmoat-keys.env" ] && echo "=== x64: taking the feed keys of $x86_keys"
    mkdir -p "$build"
    cp "$x86_keys" "$build/webmoat-keys.env"
  fi
  WEBMOAT_ARCH=$arch WEBMOAT_BUILD_DIR="$build" "$root/scripts/build.sh" -DWEBMOAT_FAULT_INJECTION=ON || half=$?
  if [ $half = 0 ]; then
    # One wineserver for the whole half: a warm server starts each program in a
    # fraction of the time of a cold one.
    WEBMOAT_ARCH=$arch "$root/scripts/wine-env.sh" start
    # Each GoogleTest program writes an XML report (a skip inside a program that passes
    # shows nowhere else; the path as Wine names it), and CTest one of its own, so that
    # the skips are listed by name.
    results="$build/test-results"
    rm -rf "$results"
    mkdir -p "$results"
    (cd "$build" && GTEST_OUTPUT="xml:Z:$results/" ctest --output-on-failure --timeout 600 \
        --output-junit "$results/ctest.xml" "$@") || half=$?
    WEBMOAT_ARCH=$arch "$root/scripts/wine-env.sh" stop
    python3 "$root/scripts/skipped_tests.py" "$arch" "$results" || true
  fi
  [ $half = 0 ] || status=1
  summary+=("$arch: $([ $half = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s")
done
printf '=== %s\n' "${summary[@]}"
exit $status
