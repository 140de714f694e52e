#!/usr/bin/env bash
# check_examples.sh BUILD SOURCE ARCH: builds examples/ as a newcomer would, through the
# installed CMake package, and runs both hosts under Wine in a prefix of their own
# against the reference feed server: the first finds no feed, fetches it and classifies
# on several threads; the second loads what the first installed (in the background,
# through its callback) and finds it current.
# Runs under run_with_test_server.py --publish 1=TEXT (TEXT: ads.example 2,
# tracker.example 3, malware.example 4).
set -euo pipefail
build="$1" source="$2" arch="$3"
toolchain=i686-w64-mingw32; [ "$arch" = x86 ] || toolchain=x86_64-w64-mingw32
work="$(mktemp -d)"
wine_env="$source/scripts/wine-env.sh"
export WEBMOAT_WINEPREFIX="$work/prefix"
cleanup() { "$wine_env" stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$work/installed" >/dev/null
cmake -S "$source/examples" -B "$work/examples" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$toolchain.cmake" \
      -Dwebmoat_DIR="$work/installed/lib/cmake/webmoat" >/dev/null || fail "configuring examples/"
cmake --build "$work/examples" >/dev/null || fail "building examples/"
cp "$work/installed/bin/webmoat.dll" "$work/examples/"
"$wine_env" init >/dev/null && "$wine_env" start

urls=(https://ads.example/banner https://www.tracker.example/pixel http://malware.example/ https://other.example/)
classes="https://ads.example/banner: class 2 (ad domain)
https://www.tracker.example/pixel: class 3 (tracker)
http://malware.example/: class 4 (malware host)
https://other.example/: no entry"
run() { # PROGRAM EXPECTED_INIT EXPECTED_STATUS
  local answer
  answer="$("$wine_env" run "$work/examples/$1.exe" --server "$WEBMOAT_FEED_SERVER_URL" "${urls[@]}" | tr -d '\r')" ||
    { echo "$answer"; fail "$1 exited with $?"; }
  [ "$answer" = "$(printf 'init: %s\nupdate: 0 (ok)\n%s\n%s' "$2" "$3" "$classes")" ] || { echo "$answer"; fail "$1's answers"; }
  echo "$1: $(echo "$answer" | head -1); update 0; ${#urls[@]} URLs classified on as many threads"
}
run webmoat_example_c "4 (no installed feed, or it cannot be opened)" \
  "feed: version 1, 3 entries, installed from a full download"
run webmoat_example_cpp "0 (ok)" "feed: version 1, 3 entries, current"
