#!/usr/bin/env bash
# One-time, idempotent machine setup for building and testing webmoat on Debian 12.
# Installs the cross toolchains (x86 and x64), Wine (32-bit and 64-bit), the native
# peers used by the tests, the release tools (zip, strip-nondeterminism, osslsigncode),
# and fetches the bzip2 source package into third_party/. Safe to run repeatedly.
#
#   --publisher        only what the feed publisher's tools need (Python with
#                      cryptography, venv and setuptools for `pip install ./tools`, nginx,
#                      bsdiff): no toolchains, no Wine, no bzip2 source
#   --print-packages   print the Debian packages it would install, one a line, and stop
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
sudo_cmd=""
if [ "$(id -u)" != 0 ]; then sudo_cmd="sudo"; fi

publisher=0
print_packages=0
for argument in "$@"; do
  case "$argument" in
    --publisher) publisher=1 ;;
    --print-packages) print_packages=1 ;;
    *) echo "setup: unknown option $argument (--publisher, --print-packages)" >&2; exit 64 ;;
  esac
done

publisher_packages=(
  python3 python3-cryptography python3-venv python3-setuptools python3-wheel
  nginx bsdiff
)

packages=(
  python3-venv python3-setuptools python3-wheel groff-base
  cmake make python3 python3-cryptography openssl bzip2 bsdiff dpkg-dev clang libclang-rt-14-dev llvm lld
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev mingw-w64-tools binutils-mingw-w64-i686
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  wine wine32 wine64 googletest
  zip unzip strip-nondeterminism osslsigncode
  webext-ublock-origin-chromium chromium
  nginx apache2-utils
  lbzip2 linux-perf
)

if [ $publisher = 1 ]; then packages=("${publisher_packages[@]}"); fi
if [ $print_packages = 1 ]; then printf '%s\n' "${packages[@]}"; exit 0; fi

install_missing() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ] || [ "$1" = 1 ]; then
    $sudo_cmd apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${packages[@]}"
  fi
}

if [ $publisher = 1 ]; then
  install_missing 0
  exit 0
fi

need_install=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo_cmd dpkg --add-architecture i386
  need_install=1
fi

# deb-src entries are needed for `apt-get source bzip2`.
src_list=/etc/apt/sources.list.d/debian.sources
if [ -f "$src_list" ] && ! grep -q '^Types:.*deb-src' "$src_list"; then
  $sudo_cmd sed -i 's/^Types: deb$/Types: deb deb-src/' "$src_list"
  need_install=1
elif [ ! -f "$src_list" ] && ! grep -rqs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "deb-src http://deb.debian.org/debian bookworm main" | $sudo_cmd tee /etc/apt/sources.list.d/webmoat-src.list >/dev/null
  need_install=1
fi

install_missing $need_install

# bzip2 source for the target build of libbz2; fetched once, never committed.
bz_dir="$root/third_party/bzip2"
if [ ! -f "$bz_dir/bzlib.h" ]; then
  mkdir -p "$root/third_party"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  if ! (cd "$tmp" && apt-get source -q --download-only bzip2 && dpkg-source -x bzip2_*.dsc src) >"$tmp/log" 2>&1; then
    echo "setup: cannot fetch and unpack the bzip2 source package:" >&2
    cat "$tmp/log" >&2
    exit 1
  fi
  rm -rf "$bz_dir"
  mv "$tmp/src" "$bz_dir"
fi

# The project's own Wine prefixes, never the user's default one: 32-bit (.wine/) and
# 64-bit (.wine64/).
"$root/scripts/wine-env.sh" init
WEBMOAT_ARCH=x64 "$root/scripts/wine-env.sh" init
