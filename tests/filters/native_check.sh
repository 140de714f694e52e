#!/usr/bin/env bash
# Builds native_check for Linux with scripts/native-build.sh (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer over the portable files the DLL uses) and runs it on hostile
# inputs derived from a bsdiff patch. Exit 77: skipped.
#   native_check.sh SOURCE_DIR BZIP2_DIR WORK_DIR
set -euo pipefail
src="$1"; bzip2_dir="$2"; work="$3"
for tool in bsdiff bzip2 python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
WEBMOAT_BZIP2_DIR="$bzip2_dir" "$src/scripts/native-build.sh" "$work" "$src/tests/filters/native_check.cpp"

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
