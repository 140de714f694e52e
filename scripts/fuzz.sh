#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ natively with scripts/native-build.sh (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, from the very source files the DLL
# uses: patch application, bzip2 decoding and the stream layer, the database text and
# its table, the statement of a published version), makes seed inputs (a bsdiff patch,
# bzip2 streams, database texts, statements) and runs
# every fuzzer for SECONDS at once.
#   scripts/fuzz.sh [SECONDS]        default 20 (the CI run); e.g. 3600 for an hour each
# Work folder: $WEBMOAT_BUILD_DIR/fuzz (default build/fuzz). The corpora grow there from
# run to run; crashing inputs land in its artifacts/ folder. Exit 0 when no fuzzer found
# anything, 1 when one did, 77 when a tool is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
bzip2_dir="${WEBMOAT_BZIP2_DIR:-$root/third_party/bzip2}"
work="${WEBMOAT_BUILD_DIR:-$root/build}/fuzz"
targets=(fuzz_patch fuzz_bzip2 fuzz_database_text fuzz_feed_statement)
sources=()
for target in "${targets[@]}"; do sources+=("$root/fuzz/$target.cpp"); done

for tool in bsdiff bzip2 python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
mkdir -p "$work/artifacts"

# --- build: the library's portable files, instrumented; the targets link them ----------
WEBMOAT_BZIP2_DIR="$bzip2_dir" "$root/scripts/native-build.sh" --fuzzer "$work" "${sources[@]}"

# --- seeds: made here from real tools, never checked in --------------------------------
python3 - "$work" <<'PY'
import bz2, os, random, subprocess, sys, tempfile
work = sys.argv[1]
r = random.Random(11)
def text(lines, salt):
    return "".join(f"site{r.randrange(10**5)}.example/p{salt}\t{r.choice('234')}\n" for _ in range(lines)).encode()
for name in ("fuzz_patch", "fuzz_bzip2", "fuzz_database_text", "fuzz_feed_statement"):
    os.makedirs(f"{work}/seeds/{name}", exist_ok=True)
    os.makedirs(f"{work}/corpus/{name}", exist_ok=True)
with tempfile.TemporaryDirectory() as scratch:
    for i, lines in enumerate((1, 20, 300)):  # bsdiff cannot map an empty file
        old = text(lines, 1)
        new = bytearray(old[: len(old) // 2] + text(lines // 3 + 1, 2) + old[len(old) // 2 :])
        for _ in range(3):
            if new: new[r.randrange(len(new))] = ord(r.choice("234"))
        open(f"{scratch}/old", "wb").write(old)
        open(f"{scratch}/new", "wb").write(new)
        subprocess.run(["bsdiff", f"{scratch}/old", f"{scratch}/new", f"{scratch}/patch"], check=True)
        patch = open(f"{scratch}/patch", "rb").read()
        head = (len(old) & 0xFFFF).to_bytes(2, "little")
        if len(old) <= 0xFFFF:
            open(f"{work}/seeds/fuzz_patch/bsdiff-{i}", "wb").write(head + old + patch)
        for level in (1, 5, 9):
            open(f"{work}/seeds/fuzz_bzip2/text-{i}-{level}", "wb").write(bz2.compress(bytes(new), level))
        # three cuts (5, 64 and 200 bytes), then the text
        open(f"{work}/seeds/fuzz_database_text/text-{i}", "wb").write(b"\x03\x05\x40\xc8" + bytes(new))
open(f"{work}/seeds/fuzz_bzip2/zeros", "wb").write(bz2.compress(bytes(100000), 9))
# Blocks of more than 65,536 bytes, which the block decoder walks on several lanes.
open(f"{work}/seeds/fuzz_bzip2/lanes", "wb").write(bz2.compress(text(5000, 3), 1))
open(f"{work}/seeds/fuzz_database_text/edges", "wb").write(
    b"\x02\x03\x00" + b"a\t2\n\t3\nb\t 4 \r\nc\t5\nd\t2\textra\ne\0\t2\na\t3\nb\t3")
digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
for i, (version, sequence) in enumerate((("43", 12), ("2026-12-25.\u00e9", 9223372036854775807), ("V1", 1))):
    lines = f"webmoat-statement 1\nversion {version}\nsequence {sequence}\nsha256 {digest}\n".encode()
    open(f"{work}/seeds/fuzz_feed_statement/unsigned-{i}", "wb").write(lines)
    signature = __import__("base64").b64encode(bytes(r.randrange(256) for _ in range(64)))
    open(f"{work}/seeds/fuzz_feed_statement/signed-{i}", "wb").write(lines + b"signature " + signature + b"\n")
PY
printf '"BSDIFF40"\n"BZh9"\n"BZh5"\n"1AY&SY"\n"\\x17rE8P\\x90"\n"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x80"\n"\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x7f"\n' \
  >"$work/patch.dict"

# --- run: all targets at once, each for the given time ----------------------------------
echo "fuzzing ${targets[*]} for $seconds s each"
pids=()
for target in "${targets[@]}"; do
  dict=()
  case "$target" in fuzz_patch|fuzz_bzip2) dict=(-dict="$work/patch.dict") ;; esac
  "$work/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$work/artifacts/$target-" "$work/corpus/$target" "$work/seeds/$target" \
    >"$work/$target.log" 2>&1 & pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/$target.log")
  corpus=$(find "$work/corpus/$target" -type f | wc -l)
  echo "[ figures  ] $target: $status, ${runs:-?} inputs in $seconds s, corpus $corpus, peak RSS ${rss:-?} MB"
  [ "$status" = ok ] || tail -40 "$work/$target.log"
done
exit "$failed"
