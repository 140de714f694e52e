#!/usr/bin/env bash
# Builds the portable parsers (patch application, bzip2 decoding, the stream layer) for
# Linux with clang, AddressSanitizer and UndefinedBehaviorSanitizer, from the very files
# the DLL uses, and runs native_check on hostile inputs derived from a bsdiff patch.
# A platform header in any of these files makes the build fail. Exit 77: skipped.
#   native_check.sh SOURCE_DIR BZIP2_DIR WORK_DIR
set -euo pipefail
src="$1"; bzip2_dir="$2"; work="$3"
for tool in clang clang++ bsdiff bzip2 python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
mkdir -p "$work"
flags=(-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

objects=()
pids=()
for c in blocksort huffman crctable randtable compress decompress bzlib; do
  clang "${flags[@]}" -w -c "$bzip2_dir/$c.c" -o "$work/bz_$c.o" & pids+=($!)
  objects+=("$work/bz_$c.o")
done
for cpp in byte_stream memory_stream stream_filter bzip2_stream bzip2_blocks compress bspatch patch; do
  clang++ -std=c++17 -Wall -Wextra -Werror "${flags[@]}" -I"$src/src" -I"$bzip2_dir" \
    -c "$src/src/filters/$cpp.cpp" -o "$work/$cpp.o" & pids+=($!)
  objects+=("$work/$cpp.o")
done
for pid in "${pids[@]}"; do wait "$pid"; done
clang++ -std=c++17 -Wall -Wextra "${flags[@]}" -I"$src/src" -I"$bzip2_dir" \
  "$src/tests/filters/native_check.cpp" "${objects[@]}" -o "$work/native_check"

python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
r = random.Random(7)
old = [f"site{r.randrange(10**5)}.example\t{r.choice('234')}\n" for _ in range(300)]
new = [l for l in old if r.random() > 0.1]
new[50:50] = [f"added{i}.example\t2\n" for i in range(20)]
open(f"{work}/old.txt", "w").writelines(old)
open(f"{work}/new.txt", "w").writelines(new)
PY
bsdiff "$work/old.txt" "$work/new.txt" "$work/patch.bsdiff"
bzip2 -1 -c "$work/new.txt" >"$work/new.bz2"
"$work/native_check" "$work/old.txt" "$work/patch.bsdiff" "$work/new.bz2" "${NATIVE_CHECK_ITERATIONS:-5000}"
