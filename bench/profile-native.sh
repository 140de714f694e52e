#!/usr/bin/env bash
# A CPU profile of the portable part of a feed load (bench/profile_load.cpp), built
# natively with clang -O2 and libbzip2 from its source, run under perf.
#   bench/profile-native.sh FEED.db KEYS.env [THREADS]   (default 4 threads)
# Writes the profile to build/profile-load/ and prints the functions by self time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
feed="$1"; keys="$2"; threads="${3:-4}"
work="$root/build/profile-load"
mkdir -p "$work/obj"
bzip2_dir="$root/third_party/bzip2"
flags=(-O2 -g -fno-omit-frame-pointer)
objects=()
for c in blocksort huffman crctable randtable compress decompress bzlib; do
  clang "${flags[@]}" -w -c "$bzip2_dir/$c.c" -o "$work/obj/bz_$c.o"
  objects+=("$work/obj/bz_$c.o")
done
for stem in classify/url_table classify/url_table_builder classify/key_coder classify/database_text filters/memory_stream filters/byte_stream filters/bzip2_blocks filters/bzip2_parallel_decoder filters/bzip2_block_decoder filters/bzip2_stream filters/filter_failure; do
  clang++ -std=c++17 "${flags[@]}" -I"$root/src" -I"$bzip2_dir" -c "$root/src/$stem.cpp" -o "$work/obj/${stem//\//_}.o"
  objects+=("$work/obj/${stem//\//_}.o")
done
clang++ -std=c++17 "${flags[@]}" -I"$root/src" -I"$bzip2_dir" "$root/bench/profile_load.cpp" "${objects[@]}" -lpthread \
  -o "$work/profile_load"
# shellcheck disable=SC1090
. "$keys"
openssl enc -d -aes-256-cbc -K "$WEBMOAT_FEED_KEY" -iv "$WEBMOAT_FEED_IV" -in "$feed" -out "$work/feed.bz2"
"$work/profile_load" "$work/feed.bz2" "$threads"
perf record -q -g -o "$work/perf.data" "$work/profile_load" "$work/feed.bz2" "$threads" >/dev/null 2>&1
perf report -i "$work/perf.data" --stdio --no-children --sort symbol 2>/dev/null | grep -E '^ +[0-9]' | head -25
