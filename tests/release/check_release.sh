#!/usr/bin/env bash
# check_release.sh SOURCE KEYS OBJDUMP_X86 OBJDUMP_X64 [FAULTS_DLL]: runs
# scripts/release.sh twice, signed with a code-signing certificate that a throwaway CA
# issued (its chain given once with --sign-chain, once after the certificate in one
# file), in fresh folders and at different times, and checks what a packager gets:
# - both zips and every file in them byte for byte the same;
# - the layout, SHA256SUMS (sha256sum -c), no symlink, no build path;
# - every .dll and .exe signed (osslsigncode verify), with a PDB whose GUID and age are
#   the ones the image's CodeView record names, the DLLs' ordinals as webmoat.def pins;
# - LICENSE, and the version resources naming its holder; THIRD-PARTY-NOTICES with the
#   three licences; no fault-injection module (its marker is in FAULTS_DLL, and in no
#   file of the zip);
# - the signed DLLs of both architectures load and classify under Wine (64-bit prefix,
#   a feed from the reference server), and the CMake package builds a host for each
#   and refuses a native Linux consumer with the reason;
# - signing refuses, before any build, a certificate without the chain to its root or
#   with a chain that did not issue it; a third run time-stamps every signature at an
#   RFC 3161 authority of the test's own (openssl ts on 127.0.0.1);
# - a release while CHANGELOG.md calls the version "(unreleased)" warns.
# Runs under run_with_test_server.py --publish 1=TEXT (TEXT holds "release.example 3").
set -euo pipefail
source="$1" keys="$2" objdump_x86="$3" objdump_x64="$4" faults_dll="${5:-}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
figures() { echo "[ figures  ] $*"; }

# A throwaway CA, and what it issues: a code-signing certificate and a time-stamping
# one (whose extended key usage RFC 3161 wants critical). Another CA that issued neither.
ca() { # NAME
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=webmoat release test $1" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$work/$1-key.pem" -out "$work/$1.pem" 2>/dev/null
}
leaf() { # NAME EXTENDED_KEY_USAGE
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=webmoat release test $1" \
    -keyout "$work/$1-key.pem" -out "$work/$1.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$2" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" -CAcreateserial -days 2 -sha256 \
    -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}
ca ca && ca other-ca
leaf signer codeSigning
leaf tsa critical,timeStamping
cat "$work/signer.pem" "$work/ca.pem" >"$work/signer-and-chain.pem"
release() { # RUN ARGS...: scripts/release.sh from the folder RUN, into RUN/out; its messages in RUN/log
  local run="$1"; shift
  mkdir -p "$work/$run"
  (cd "$work/$run" && "$source/scripts/release.sh" --output "$work/$run/out" --keys "$keys" "$@") >"$work/$run/log" 2>&1
}

# Refused before anything is built: the certificate alone (its issuer is no root), a
# chain that did not issue it, a fixed signing time together with a time stamp.
refusals=(
  "no chain|no root certificate|--sign-key $work/signer-key.pem --sign-cert $work/signer.pem"
  "another CA's chain|does not verify against its chain|--sign-key $work/signer-key.pem --sign-cert $work/signer.pem --sign-chain $work/other-ca.pem"
  "a fixed time and a time stamp|exclude each other|--sign-key $work/signer-key.pem --sign-cert $work/signer-and-chain.pem --sign-time 1 --timestamp-url http://127.0.0.1:1/"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r name message arguments <<<"$row"
  start=$(date +%s)
  # shellcheck disable=SC2086
  if release refused $arguments; then fail "release with $name: not refused"; fi
  grep -q "$message" "$work/refused/log" || { cat "$work/refused/log"; fail "release with $name: no '$message'"; }
  [ $(( $(date +%s) - start )) -lt 60 ] || fail "release with $name: refused only after a build"
  [ ! -e "$work/refused/out" ] || fail "release with $name: left $(ls "$work/refused/out")"
done
figures "signing refused before any build: ${#refusals[@]} rows"

for run in one two; do
  start=$(date +%s)
  # From another working folder each time; the second run a few seconds later, with
  # the chain in the certificate's file rather than in a file of its own.
  if [ $run = one ]; then chain=(--sign-cert "$work/signer.pem" --sign-chain "$work/ca.pem")
  else chain=(--sign-cert "$work/signer-and-chain.pem"); fi
  release $run --sign-key "$work/signer-key.pem" "${chain[@]}" || { cat "$work/$run/log"; fail "release run $run"; }
  tail -1 "$work/$run/log"
  figures "release run $run: $(( $(date +%s) - start )) s"
  [ $run = two ] || sleep 2
done
if grep -Eq "^## [0-9.]+ .*\(unreleased\)" <(grep -m1 '^## ' "$source/CHANGELOG.md"); then
  grep -q 'warning: CHANGELOG.md heads .* "(unreleased)"' "$work/one/log" || fail "no warning of an unreleased version"
else
  if grep -q 'unreleased' "$work/one/log"; then fail "a warning of an unreleased version that is released"; fi
fi
zip_name="$(cd "$work/one/out" && ls *.zip)"
[ "$(basename "$zip_name" .zip)" = "webmoat-$(sed -n 's/^project(webmoat VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")-windows" ] ||
  fail "zip named $zip_name"
cmp "$work/one/out/$zip_name" "$work/two/out/$zip_name" || fail "the two zips differ"
cmp "$work/one/out/SHA256SUMS" "$work/two/out/SHA256SUMS" || fail "the two SHA256SUMS differ"
(cd "$work/one/out" && sha256sum -c --quiet SHA256SUMS) || fail "the zip's checksum"
for run in one two; do mkdir -p "$work/$run/x" && unzip -q "$work/$run/out/$zip_name" -d "$work/$run/x"; done
diff -r "$work/one/x" "$work/two/x" >/dev/null || fail "the unpacked files differ"
files=$(cd "$work/one/x" && find . -type f | wc -l)
figures "two release builds: zips identical ($(stat -c %s "$work/one/out/$zip_name") bytes), $files files identical"

top="$work/one/x/${zip_name%.zip}"
expected="CHANGELOG.md LICENSE README.md SHA256SUMS THIRD-PARTY-NOTICES cmake/webmoatConfig.cmake cmake/webmoatConfigVersion.cmake
include/webmoat.h"
for arch in x86 x64; do
  for file in webmoat.dll webmoat.dll.debug webmoat.pdb webmoat-cli.exe webmoat-cli.pdb webmoat.lib libwebmoat.dll.a; do
    expected="$expected $arch/$file"
  done
done
actual="$(cd "$top" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')"
[ "$actual" = "$(echo $expected | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ')" ] || fail "layout: $actual"
[ "$(unzip -Z1 "$work/one/out/$zip_name" | head -1 | cut -d/ -f1)" = "${zip_name%.zip}" ] || fail "no top folder"
if unzip -Z "$work/one/out/$zip_name" | grep -q '^l'; then fail "a symlink in the zip"; fi
(cd "$top" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS inside the zip"
if grep -rlF -e "$source" -e "$work" "$top"; then fail "a build or source path in the files above"; fi

# No fault-injection module: its marker (UTF-16, as in the version resource) is in
# webmoat_faults.dll and in no file of the release.
marker="$(printf '%s' 'fault-injection test variant' | iconv -f ascii -t utf-16le | xxd -p | tr -d '\n')"
if [ -n "$faults_dll" ]; then
  xxd -p "$faults_dll" | tr -d '\n' | grep -q "$marker" || fail "the marker is not in $faults_dll"
fi
for file in $(cd "$top" && find . -type f); do
  if xxd -p "$top/$file" | tr -d '\n' | grep -q "$marker"; then fail "$file is a fault-injection build"; fi
done
if unzip -Z1 "$work/one/out/$zip_name" | grep -qi fault; then fail "a fault module in the zip"; fi

for arch in x86 x64; do
  objdump="$objdump_x86"; [ $arch = x86 ] || objdump="$objdump_x64"
  for module in webmoat.dll webmoat-cli.exe; do
    osslsigncode verify -CAfile "$work/ca.pem" -in "$top/$arch/$module" >"$work/verify.txt" 2>&1 ||
      { cat "$work/verify.txt"; fail "$arch/$module: signature"; }
    grep -q "Signature verification: ok" "$work/verify.txt" || fail "$arch/$module: no verified signature"
    record="$("$objdump" -p "$top/$arch/$module" | sed -n 's/.*(format \(RSDS signature [0-9a-f]* age [0-9]*\) pdb \(.*\))$/\1 \2/p')"
    pdb="${module%.*}.pdb"
    [ "$record" = "$(python3 "$here/pdb_guid.py" "$top/$arch/$pdb") $pdb" ] ||
      fail "$arch/$module: CodeView record '$record' does not name $pdb with its GUID"
  done
  "$source/tests/api/check_exports.sh" "$objdump" "$top/$arch/webmoat.dll" "$source/src/api/webmoat.def" >/dev/null ||
    fail "$arch/webmoat.dll: exports or ordinals"
  # What a Windows debugger gets from the PDB: the functions by name (ld writes no
  # procedure symbols or line tables; the lines are in webmoat.dll.debug).
  pdbutil="$(command -v llvm-pdbutil || command -v llvm-pdbutil-14)"
  "$pdbutil" dump -publics "$top/$arch/webmoat.pdb" >"$work/publics.txt" || fail "$arch/webmoat.pdb: llvm-pdbutil"
  grep -q 'S_PUB32 .*`_\{0,1\}qora_webmoat_classify`' "$work/publics.txt" || fail "$arch/webmoat.pdb names no export"
done
cmp "$source/LICENSE" "$top/LICENSE" || fail "LICENSE is not the source tree's"
# The version resources name the holder of the licence (UTF-16, as the marker above).
holder="$(printf '%s' 'Copyright (C) The webmoat authors' | iconv -f ascii -t utf-16le | xxd -p | tr -d '\n')"
for module in x86/webmoat.dll x64/webmoat.dll x86/webmoat-cli.exe x64/webmoat-cli.exe; do
  # grep -c reads to the end: with pipefail, an early exit of grep -q would fail xxd.
  [ "$(xxd -p "$top/$module" | tr -d '\n' | grep -c "$holder")" = 1 ] ||
    fail "$module: LegalCopyright does not name the webmoat authors"
done
for text in "This program, \"bzip2\", the associated library \"libbzip2\"" "mingw-w64-libraries/winpthreads" \
            "GCC RUNTIME LIBRARY EXCEPTION"; do
  grep -qF "$text" "$top/THIRD-PARTY-NOTICES" || fail "THIRD-PARTY-NOTICES lacks: $text"
done
figures "signatures verified, PDBs matched and ordinals pinned in 4 modules; notices and no fault module"

# The signed modules at work in the 64-bit prefix: a feed update and a classification
# by each architecture's CLI and DLL, under a product of the test's own.
product="WebmoatReleaseTest$$"
reg32='C:\windows\syswow64\reg.exe'
export WEBMOAT_ARCH=x64
wine_env="$source/scripts/wine-env.sh"
"$wine_env" run "$reg32" add 'HKLM\SOFTWARE\Qora Ravel' /v "Product Name" /d "$product" /f >/dev/null
cleanup_product() {
  "$wine_env" run "$reg32" delete 'HKLM\SOFTWARE\Qora Ravel' /f >/dev/null 2>&1 || true
  "$wine_env" run reg delete "HKCU\\SOFTWARE\\$product" /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup_product EXIT
for arch in x86 x64; do
  cli() { WEBMOAT_DLL="Z:$top/$arch/webmoat.dll" "$wine_env" run "$top/$arch/webmoat-cli.exe" "$@"; }
  cli set-server "$WEBMOAT_FEED_SERVER_URL" || fail "$arch: set-server"
  "$wine_env" run reg delete "HKCU\\SOFTWARE\\$product\\Webmoat\\Url" /v version /f >/dev/null 2>&1 || true
  cli update || fail "$arch: the signed DLL's update"
  answer="$(cli classify https://release.example/page | tr -d '\r')"
  [ "$answer" = "$(printf 'https://release.example/page\tclass 3')" ] || fail "$arch: classify gave '$answer'"
  version="$(cli --version | tr -d '\r' | sed -n 's/^\(webmoat\.dll [0-9.]*\).*/\1/p')"
  figures "$arch: the signed webmoat.dll updated and classified (class 3); $version"
done

# The CMake package of the zip: a mingw host for each architecture, run under Wine.
for arch in x86 x64; do
  toolchain=i686-w64-mingw32; [ $arch = x86 ] || toolchain=x86_64-w64-mingw32
  cmake -S "$source/tests/api/host_project" -B "$work/host-$arch" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$toolchain.cmake" \
        -Dwebmoat_DIR="$top/cmake" >/dev/null || fail "$arch: find_package(webmoat) in the zip"
  cmake --build "$work/host-$arch" >/dev/null || fail "$arch: the host does not build"
  cp "$top/$arch/webmoat.dll" "$work/host-$arch/"
  "$wine_env" run "$work/host-$arch/webmoat_host.exe" || fail "$arch: the host built from the package"
done
if cmake -S "$source/tests/api/host_project" -B "$work/host-native" -Dwebmoat_DIR="$top/cmake" >"$work/native.log" 2>&1; then
  fail "a native Linux consumer found the package"
fi
grep -q "webmoat is a Windows DLL, and this project builds for Linux" "$work/native.log" ||
  { cat "$work/native.log"; fail "a native consumer is refused without the reason"; }
# Time-stamped: every signature countersigned by the authority, checked against its CA
# by the script and again here.
mkdir -p "$work/tsa"
echo 01 >"$work/tsa/serial"
cat >"$work/tsa/tsa.cnf" <<CNF
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = $work/tsa/serial
crypto_device = builtin
signer_cert = $work/tsa.pem
certs = $work/ca.pem
signer_key = $work/tsa-key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
python3 "$here/time_stamp_authority.py" "$work/tsa" "$work/tsa/port" &
tsa_pid=$!
trap 'kill $tsa_pid 2>/dev/null; cleanup_product' EXIT
for _ in $(seq 100); do [ -f "$work/tsa/port" ] && break; sleep 0.1; done
[ -f "$work/tsa/port" ] || fail "the time-stamp authority did not start"
release stamped --sign-key "$work/signer-key.pem" --sign-cert "$work/signer.pem" --sign-chain "$work/ca.pem" \
  --timestamp-url "http://127.0.0.1:$(cat "$work/tsa/port")" --timestamp-ca "$work/ca.pem" ||
  { cat "$work/stamped/log"; fail "the time-stamped release"; }
mkdir -p "$work/stamped/x" && unzip -q "$work/stamped/out/$zip_name" -d "$work/stamped/x"
stamped="$work/stamped/x/${zip_name%.zip}"
for module in x86/webmoat.dll x86/webmoat-cli.exe x64/webmoat.dll x64/webmoat-cli.exe; do
  osslsigncode verify -CAfile "$work/ca.pem" -TSA-CAfile "$work/ca.pem" -in "$stamped/$module" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; fail "time-stamped $module: signature"; }
  grep -q "^Timestamp Server Signature verification: ok" "$work/verify.txt" || fail "time-stamped $module: no time stamp"
  if cmp -s "$stamped/$module" "$top/$module"; then fail "time-stamped $module: the same bytes as without a time stamp"; fi
done
[ "$(grep -c 'application/timestamp-query' "$work/tsa/requests")" = 4 ] || fail "time-stamp requests: $(cat "$work/tsa/requests")"
figures "time-stamped release: 4 signatures countersigned by the test's authority and verified"
echo "release checks passed"
