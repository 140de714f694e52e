#!/usr/bin/env bash
# Builds a release from a clean state and leaves in DIR:
#   webmoat-VERSION-windows.zip  x86/ and x64/ (webmoat.dll, webmoat-cli.exe, their PDBs,
#                                webmoat.dll.debug, webmoat.lib, libwebmoat.dll.a),
#                                include/, cmake/ (the CMake package for both), LICENSE,
#                                README.md, CHANGELOG.md, THIRD-PARTY-NOTICES and SHA256SUMS
#   SHA256SUMS                   the zip's checksum
#
#   scripts/release.sh --output DIR [--keys FILE]
#                      [--sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem]
#                       [--sign-time UNIX_TIME | --timestamp-url URL [--timestamp-ca CA.pem]]]
#
# The feed key and vector (and the default feed host, and the publisher's public keys)
# come from --keys FILE, a file of WEBMOAT_FEED_KEY=, WEBMOAT_FEED_IV= and optionally
# WEBMOAT_DEFAULT_FEED_HOST= and WEBMOAT_FEED_PUBLIC_KEY= lines (the form of a build's
# webmoat-keys.env), or from those environment variables; a release never gets random
# ones. With --sign-key and --sign-cert every .dll and .exe
# is signed (Authenticode, SHA-256, osslsigncode) before the checksums are taken.
# CERT.pem is the signing certificate, optionally followed by the certificates that
# issued it; --sign-chain names them in a file of their own instead. Whatever of the
# chain is given goes into each signature, and the script's own check of every
# signature trusts only the chain's root (a self-signed CERT.pem is its own root), so a
# CA-issued certificate needs its chain up to the root.
# Without a time stamp the signing time is --sign-time (default SOURCE_DATE_EPOCH), so
# the same key and time give the same bytes; the signature is then valid only while the
# certificate is (Windows checks it at the time it runs). --timestamp-url asks an
# RFC 3161 time-stamp authority to countersign each signature, which keeps it valid
# after the certificate expires; such a release is no longer byte-reproducible. The
# script checks the time stamp against --timestamp-ca (default: the system's CA bundle).
#
# The same commit gives the same bytes, in any folder, at any time: SOURCE_DATE_EPOCH
# (default: the commit's time) stands for every time stamp (the zip's entries, the
# signing time), the PE headers carry none, the objects hold no build path, and the zip
# lists its entries sorted, with fixed modes. The builds run in a fresh folder
# /tmp/webmoat-release.XXXXXXXX; the linker writes that folder's path into each PDB, and
# the script puts the same fixed name of the same length in its place.
# WEBMOAT_JOBS sets the parallel jobs of the builds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() {
  echo "usage: release.sh --output DIR [--keys FILE] [--sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem]" >&2
  echo "                  [--sign-time UNIX_TIME | --timestamp-url URL [--timestamp-ca CA.pem]]]" >&2
  exit 2
}
output="" keys="" sign_key="" sign_cert="" sign_chain="" sign_time="" timestamp_url="" timestamp_ca=""
while [ $# -gt 0 ]; do
  case "$1" in
    --output) output="${2:-}"; shift 2 || usage ;;
    --keys) keys="${2:-}"; shift 2 || usage ;;
    --sign-key) sign_key="${2:-}"; shift 2 || usage ;;
    --sign-cert) sign_cert="${2:-}"; shift 2 || usage ;;
    --sign-chain) sign_chain="${2:-}"; shift 2 || usage ;;
    --sign-time) sign_time="${2:-}"; shift 2 || usage ;;
    --timestamp-url) timestamp_url="${2:-}"; shift 2 || usage ;;
    --timestamp-ca) timestamp_ca="${2:-}"; shift 2 || usage ;;
    *) usage ;;
  esac
done
[ -n "$output" ] || usage
if { [ -n "$sign_key" ] && [ -z "$sign_cert" ]; } || { [ -z "$sign_key" ] && [ -n "$sign_cert" ]; }; then
  echo "release: --sign-key and --sign-cert go together" >&2; exit 2
fi
if [ -z "$sign_key" ] && [ -n "$sign_chain$sign_time$timestamp_url$timestamp_ca" ]; then
  echo "release: --sign-chain, --sign-time and --timestamp-url sign: they need --sign-key and --sign-cert" >&2; exit 2
fi
if [ -n "$sign_time" ] && [ -n "$timestamp_url" ]; then
  echo "release: --sign-time and --timestamp-url exclude each other: the time-stamp authority gives the time" >&2; exit 2
fi
[ -z "$timestamp_ca" ] || [ -n "$timestamp_url" ] || { echo "release: --timestamp-ca goes with --timestamp-url" >&2; exit 2; }
say() { echo "release: $*" >&2; }

if [ -n "$keys" ]; then
  [ -f "$keys" ] || { say "no keys file $keys"; exit 2; }
  WEBMOAT_FEED_KEY="$(sed -n 's/^WEBMOAT_FEED_KEY=//p' "$keys")"
  WEBMOAT_FEED_IV="$(sed -n 's/^WEBMOAT_FEED_IV=//p' "$keys")"
  host="$(sed -n 's/^WEBMOAT_DEFAULT_FEED_HOST=//p' "$keys")"
  [ -z "$host" ] || WEBMOAT_DEFAULT_FEED_HOST="$host"
  public_keys="$(sed -n 's/^WEBMOAT_FEED_PUBLIC_KEY=//p' "$keys")"
  [ -z "$public_keys" ] || WEBMOAT_FEED_PUBLIC_KEY="$public_keys"
fi
if [ -z "${WEBMOAT_FEED_KEY:-}" ] || [ -z "${WEBMOAT_FEED_IV:-}" ]; then
  say "a release needs the feed server's key and vector: --keys FILE, or WEBMOAT_FEED_KEY and WEBMOAT_FEED_IV"
  exit 2
fi
settings=(-DWEBMOAT_FEED_KEY="$WEBMOAT_FEED_KEY" -DWEBMOAT_FEED_IV="$WEBMOAT_FEED_IV")
[ -z "${WEBMOAT_DEFAULT_FEED_HOST:-}" ] || settings+=(-DWEBMOAT_DEFAULT_FEED_HOST="$WEBMOAT_DEFAULT_FEED_HOST")
[ -z "${WEBMOAT_FEED_PUBLIC_KEY:-}" ] || settings+=(-DWEBMOAT_FEED_PUBLIC_KEY="$WEBMOAT_FEED_PUBLIC_KEY")
for tool in zip strip-nondeterminism sha256sum; do
  command -v "$tool" >/dev/null || { say "$tool is missing: run scripts/setup.sh"; exit 1; }
done
[ -z "$sign_key" ] || command -v osslsigncode >/dev/null || { say "osslsigncode is missing: run scripts/setup.sh"; exit 1; }

version="$(sed -n 's/^project(webmoat VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)"
  [ -n "$SOURCE_DATE_EPOCH" ] || { say "no commit to take the time from: set SOURCE_DATE_EPOCH"; exit 1; }
fi
export SOURCE_DATE_EPOCH
if grep -Eq "^## ${version//./\\.} .*\(unreleased\)" "$root/CHANGELOG.md"; then
  say "warning: CHANGELOG.md heads $version \"(unreleased)\": its modules are marked as a prerelease; give the section its date before shipping"
fi
sign_time="${sign_time:-$SOURCE_DATE_EPOCH}"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  say "warning: the tree has changes that are not committed; this release is not that of a commit"
fi

work="$(mktemp -d /tmp/webmoat-release.XXXXXXXX)"
trap 'rm -rf "$work"' EXIT

# The signing certificate and its chain, checked before the builds: the bundle that
# goes into each signature, and the roots (the self-signed certificates of it) that the
# check after signing trusts.
if [ -n "$sign_key" ]; then
  for file in "$sign_key" "$sign_cert" ${sign_chain:+"$sign_chain"} ${timestamp_ca:+"$timestamp_ca"}; do
    [ -f "$file" ] || { say "no file $file"; exit 2; }
  done
  signing="$work/signing"
  mkdir -p "$signing"
  cat "$sign_cert" ${sign_chain:+"$sign_chain"} >"$signing/bundle.pem"
  awk -v dir="$signing" '/-----BEGIN CERTIFICATE-----/ { n++ } n { print > (dir "/cert-" n ".pem") }' "$signing/bundle.pem"
  [ -f "$signing/cert-1.pem" ] || { say "$sign_cert holds no certificate"; exit 2; }
  : >"$signing/roots.pem"; : >"$signing/intermediates.pem"
  for pem in "$signing"/cert-*.pem; do
    subject="$(openssl x509 -in "$pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')"
    issuer="$(openssl x509 -in "$pem" -noout -issuer -nameopt RFC2253 | sed 's/^issuer=//')"
    if [ "$subject" = "$issuer" ]; then cat "$pem" >>"$signing/roots.pem"
    elif [ "$pem" != "$signing/cert-1.pem" ]; then cat "$pem" >>"$signing/intermediates.pem"; fi
  done
  [ -s "$signing/roots.pem" ] ||
    { say "no root certificate: give the chain up to its root (--sign-chain, or after the certificate in $sign_cert)"; exit 2; }
  untrusted=()
  [ ! -s "$signing/intermediates.pem" ] || untrusted=(-untrusted "$signing/intermediates.pem")
  openssl verify -purpose any -CAfile "$signing/roots.pem" "${untrusted[@]}" "$signing/cert-1.pem" \
      >"$signing/verify.log" 2>&1 ||
    { cat "$signing/verify.log" >&2; say "$sign_cert does not verify against its chain"; exit 2; }
fi
name="webmoat-$version-windows"
stage="$work/stage/$name"
mkdir -p "$stage/include" "$stage/cmake"

for arch in x86 x64; do
  build="$work/build-$arch"
  say "building $arch"
  WEBMOAT_ARCH=$arch WEBMOAT_BUILD_DIR="$build" "$root/scripts/build.sh" -DWEBMOAT_RELEASE=ON \
    -DWEBMOAT_BUILD_TESTS=OFF -DWEBMOAT_BUILD_BENCH=OFF -DWEBMOAT_FAULT_INJECTION=OFF "${settings[@]}" >"$work/build-$arch.log" 2>&1 ||
    { tail -40 "$work/build-$arch.log" >&2; say "the $arch build failed"; exit 1; }
  mkdir -p "$stage/$arch"
  cp "$build/webmoat.dll" "$build/webmoat.dll.debug" "$build/webmoat.pdb" "$build/webmoat.lib" \
     "$build/libwebmoat.dll.a" "$build/tools/webmoat-cli/webmoat-cli.exe" "$build/tools/webmoat-cli/webmoat-cli.pdb" \
     "$stage/$arch/"
done
# Two things in each PDB vary from build to build: the linker names the build folder
# (its working folder, the archives it read), and it stamps the PDB information stream
# with the time of the link. A fixed name of the same length takes the folder's place,
# and SOURCE_DATE_EPOCH the time's; debuggers match a PDB to its image by the GUID and
# age, which stay as they are.
fixed="/tmp/webmoat-release.build000"
fixed="${fixed:0:${#work}}"
python3 - "$work" "$fixed" "$SOURCE_DATE_EPOCH" "$stage"/x86/*.pdb "$stage"/x64/*.pdb <<'PY'
import struct
import sys

work, fixed, epoch, files = sys.argv[1].encode(), sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4:]
assert len(work) == len(fixed)
magic = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
for path in files:
    data = bytearray(open(path, "rb").read().replace(work, fixed))
    assert data.startswith(magic), path
    block_size, _, _, dir_bytes, _, map_block = struct.unpack_from("<6I", data, len(magic))
    dir_blocks = (dir_bytes + block_size - 1) // block_size
    directory = b"".join(bytes(data[i * block_size:(i + 1) * block_size])
                         for i in struct.unpack_from("<%dI" % dir_blocks, data, map_block * block_size))
    (streams,) = struct.unpack_from("<I", directory)
    sizes = struct.unpack_from("<%dI" % streams, directory, 4)
    first_block_of_stream_1 = struct.unpack_from("<I", directory, 4 + 4 * streams + 4 * ((sizes[0] + block_size - 1) // block_size))[0]
    # The information stream: version, time signature, age, GUID.
    struct.pack_into("<I", data, first_block_of_stream_1 * block_size + 4, epoch)
    open(path, "wb").write(data)
PY

if [ -n "$sign_key" ]; then
  when=(-time "$sign_time") stamp_check=()
  if [ -n "$timestamp_url" ]; then
    when=(-ts "$timestamp_url")
    stamp_check=(-TSA-CAfile "${timestamp_ca:-/etc/ssl/certs/ca-certificates.crt}")
  fi
  for file in "$stage"/x86/*.dll "$stage"/x86/*.exe "$stage"/x64/*.dll "$stage"/x64/*.exe; do
    osslsigncode sign -key "$sign_key" -certs "$signing/bundle.pem" -h sha256 -n webmoat "${when[@]}" \
      -in "$file" -out "$file.signed" >"$work/sign.log" 2>&1 || { cat "$work/sign.log" >&2; say "signing $file failed"; exit 1; }
    mv "$file.signed" "$file"
    osslsigncode verify -CAfile "$signing/roots.pem" "${stamp_check[@]}" -in "$file" >"$work/verify.log" 2>&1 ||
      { cat "$work/verify.log" >&2; say "the signature of $file does not verify"; exit 1; }
    [ -z "$timestamp_url" ] || grep -q "^Timestamp Server Signature verification: ok" "$work/verify.log" ||
      { cat "$work/verify.log" >&2; say "the time stamp of $file does not verify"; exit 1; }
  done
fi

cp "$root/src/api/webmoat.h" "$stage/include/"
cmake -DSOURCE="$root" -DVERSION="$version" -DOUTPUT="$stage/cmake" -P "$root/cmake/release_package.cmake"
cp "$root/LICENSE" "$root/README.md" "$root/CHANGELOG.md" "$stage/"
"$root/scripts/third-party-notices.sh" >"$stage/THIRD-PARTY-NOTICES"

(cd "$stage" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' | xargs sha256sum >SHA256SUMS)

# Fixed modes and times, entries sorted, no extra fields (owner, access times).
find "$stage" -type d -exec chmod 755 {} + && find "$stage" -type f -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$output"
zip_file="$(cd "$output" && pwd)/$name.zip"
rm -f "$zip_file"
(cd "$work/stage" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 "$zip_file" -@)
strip-nondeterminism -t zip -T "$SOURCE_DATE_EPOCH" "$zip_file" >/dev/null
(cd "$output" && sha256sum "$name.zip" >SHA256SUMS)
say "$output/$name.zip ($(stat -c %s "$zip_file") bytes), sha256 $(cut -d' ' -f1 "$output/SHA256SUMS")"
