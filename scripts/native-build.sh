#!/usr/bin/env bash
# Builds programs natively (Linux, clang) with AddressSanitizer and
# UndefinedBehaviorSanitizer over the portable files of src/ listed in
# scripts/portable-sources.txt and libbz2 from its source, the very files the DLL uses.
# A platform header in any of those files makes the build fail.
#   native-build.sh [--fuzzer] WORK_DIR PROGRAM.cpp...
# Each PROGRAM becomes WORK_DIR/<its name without .cpp>; with --fuzzer everything is
# instrumented for libFuzzer and the programs link its driver. The bzip2 source comes
# from $WEBMOAT_BZIP2_DIR (default third_party/bzip2). Exit 77: a tool is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bzip2_dir="${WEBMOAT_BZIP2_DIR:-$root/third_party/bzip2}"
fuzzer=0
if [ "${1:-}" = --fuzzer ]; then fuzzer=1; shift; fi
[ $# -ge 2 ] || { echo "usage: native-build.sh [--fuzzer] WORK_DIR PROGRAM.cpp..." >&2; exit 2; }
work="$1"; shift

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -f "$bzip2_dir/bzlib.h" ] || { echo "skipped: no bzip2 source in $bzip2_dir"; exit 77; }
flags=(-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
link=()
if [ $fuzzer = 1 ]; then
  echo 'int main(){}' | clang -x c -fsanitize=fuzzer-no-link -o /dev/null - 2>/dev/null ||
    { echo "skipped: clang has no libFuzzer runtime"; exit 77; }
  flags+=(-fsanitize=fuzzer-no-link)
  link=(-fsanitize=fuzzer)
fi
cxx=(clang++ -std=c++17 -Wall -Wextra -Werror "${flags[@]}" -I"$root/src" -I"$root/tests" -I"$bzip2_dir")
mkdir -p "$work/obj"

# Compiles in the background; waits for all, failing when one failed.
pids=()
finish() {
  local failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  pids=()
  return $failed
}

objects=()
for c in blocksort huffman crctable randtable compress decompress bzlib; do
  clang "${flags[@]}" -w -c "$bzip2_dir/$c.c" -o "$work/obj/bz_$c.o" & pids+=($!)
  objects+=("$work/obj/bz_$c.o")
done
while read -r stem; do
  case "$stem" in ''|'#'*) continue ;; esac
  [ -f "$root/src/$stem.cpp" ] || continue  # a header of its own
  object="$work/obj/${stem//\//_}.o"
  "${cxx[@]}" -c "$root/src/$stem.cpp" -o "$object" & pids+=($!)
  objects+=("$object")
done <"$root/scripts/portable-sources.txt"
finish

for program in "$@"; do
  "${cxx[@]}" "${link[@]}" "$program" "${objects[@]}" -o "$work/$(basename "$program" .cpp)" & pids+=($!)
done
finish
