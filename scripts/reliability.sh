#!/usr/bin/env bash
# Re-runs the reliability tests: one part, or all three.
#   scripts/reliability.sh [crash|hostile|concurrency|all] [--full]
#   crash        the updater killed after every log line of three kinds of update
#                (ctest -L reliability-crash)
#   hostile      a misbehaving feed server, bzip2 bombs, 20,000 mutation cases and 20 s
#                per fuzzer (ctest -L reliability-hostile); with --full also 1,000,000
#                mutation cases with the bombs, and every fuzzer for FUZZ_SECONDS
#                (default 600)
#   concurrency  classification during reloads and background updates, and two
#                processes updating at once (ctest -L reliability-concurrency)
# Builds first, with the fault variant of the DLL, and runs in the worktree's Wine prefix.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WEBMOAT_BUILD_DIR:-$root/build}"
part="${1:-all}"
full="${2:-}"
case "$part" in
  crash|hostile|concurrency) labels="reliability-$part" ;;
  all) labels="reliability-" ;;
  *) echo "usage: reliability.sh [crash|hostile|concurrency|all] [--full]" >&2; exit 2 ;;
esac

"$root/scripts/build.sh" -DWEBMOAT_FAULT_INJECTION=ON >/dev/null
"$root/scripts/wine-env.sh" start
trap '"$root/scripts/wine-env.sh" stop' EXIT
status=0
(cd "$build" && ctest --output-on-failure -V -L "$labels") >"$build/reliability.log" 2>&1 || status=$?
grep -E '\[ figures  \]|Test +#[0-9]+:|tests passed' "$build/reliability.log" | sed 's/^[0-9]*: //'
[ "$status" -eq 0 ] || { echo "reliability: a test failed; the whole output is in $build/reliability.log"; exit 1; }

if [ "$full" = --full ] && { [ "$part" = hostile ] || [ "$part" = all ]; }; then
  "$root/scripts/wine-env.sh" run "$build/tests/reliability/hostile_mutation.exe" --cases 1000000 --bombs
  WEBMOAT_BUILD_DIR="$build" "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-600}"
fi
