#!/usr/bin/env bash
# WEBMOAT_FEED_PUBLIC_KEY at configure time: P-256 public keys become the raw points of
# the generated header (checked against openssl's own DER), and every other file stops
# the configuration with a message naming it. Configures scratch build folders only.
#   feed_public_key_setting.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/webmoat-public-key.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
configure() {  # configure KEYS: configure output in $work/out, status returned
  rm -rf "$work/build"
  cmake -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/i686-w64-mingw32.cmake" \
    -DWEBMOAT_BUILD_TESTS=OFF -DWEBMOAT_BUILD_BENCH=OFF "-DWEBMOAT_FEED_PUBLIC_KEY=$1" >"$work/out" 2>&1
}
refused() {  # refused KEYS TEXT: the configuration fails and says TEXT (CMake wraps its lines)
  ! configure "$1" && tr -s ' \n' '  ' <"$work/out" | grep -qF "$2"
}
header="$work/build/generated/webmoat_feed_keys.h"
points_in_header() { grep -o '{{[^}]*}}' "$header" | tr -d '{}' | tr ',' '\n' | sed -n 's/^0x//p' | tr -d '\n'; }
point_of() { openssl pkey -pubin -in "$1" -outform DER | tail -c 64 | od -An -tx1 -v | tr -d ' \n'; }

for name in a b; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$name.key" 2>/dev/null
  openssl ec -in "$work/$name.key" -pubout -out "$work/$name.pub" 2>/dev/null
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null | openssl pkey -pubout -out "$work/p384.pub"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -out "$work/rsa.pub"
openssl ec -in "$work/a.key" -pubout -conv_form compressed -out "$work/compressed.pub" 2>/dev/null
echo "not a key" >"$work/text.pub"

check "empty: no keys" configure ""
check "  ... the header holds none" grep -q 'std::array<std::uint8_t, 64>, 0> kFeedPublicKeys' "$header"
check "two keys" configure "$work/a.pub;$work/b.pub"
check "  ... the header holds both points, as openssl gives them" \
  test "$(points_in_header)" = "$(point_of "$work/a.pub")$(point_of "$work/b.pub")"
check "  ... and says so" grep -q "2 built-in feed public key(s)" "$work/out"
check "a missing file" refused "$work/none.pub" "no such file: $work/none.pub"
check "a private key" refused "$work/a.key" "$work/a.key is not a PEM public key"
check "a text" refused "$work/text.pub" "$work/text.pub is not a PEM public key"
check "a P-384 key" refused "$work/p384.pub" "$work/p384.pub is a public key, but not an"
check "an RSA key" refused "$work/rsa.pub" "$work/rsa.pub is a public key, but not an"
check "a compressed P-256 point" refused "$work/compressed.pub" "$work/compressed.pub is a public key, but not an"
check "a good key beside a bad one" refused "$work/a.pub;$work/rsa.pub" "$work/rsa.pub is a public key"
echo "$failures failed"
[ "$failures" -eq 0 ]
