#!/usr/bin/env bash
# Cross-checks the filters against independent tools: openssl enc (AES-256-CBC),
# bzip2, md5sum and Debian's bsdiff and bspatch. Runs on the Linux side, because a program under
# Wine cannot wait for a Unix process: this script makes the inputs, runs the native
# tools, runs filter_tool under Wine and compares bytes.
#   crosscheck.sh FILTER_TOOL_EXE
# Needs WEBMOAT_KEYS_FILE (the build's key and vector) and WEBMOAT_SOURCE_DIR.
set -uo pipefail

tool_exe="$1"
wine_env="$WEBMOAT_SOURCE_DIR/scripts/wine-env.sh"
key=$(sed -n 's/^WEBMOAT_FEED_KEY=//p' "$WEBMOAT_KEYS_FILE")
iv=$(sed -n 's/^WEBMOAT_FEED_IV=//p' "$WEBMOAT_KEYS_FILE")
[ ${#key} -eq 64 ] && [ ${#iv} -eq 32 ] || { echo "no key or vector in $WEBMOAT_KEYS_FILE" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/webmoat-crosscheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$wine_env" start

failures=0
checks=0
check() {  # check NAME COMMAND...: the command must succeed
  local name="$1"; shift
  checks=$((checks + 1))
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
win() { local p="$1"; echo "Z:${p//\//\\}"; }
tool() {  # tool MODE FILE...: filter_tool under Wine with Windows paths; returns its exit code
  local mode="$1"; shift
  local args=()
  for f in "$@"; do args+=("$(win "$f")"); done
  "$wine_env" run "$tool_exe" "$mode" "${args[@]}" </dev/null
}
exits() {  # exits CODE MODE FILE...
  local want="$1"; shift
  tool "$@"
  local got=$?
  [ "$got" -eq "$want" ] || { echo "     exit code $got, expected $want" >&2; return 1; }
}
same() { cmp -s "$1" "$2"; }
enc() { openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$1" -out "$2"; }
dec() { openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -in "$1" -out "$2"; }

# Deterministic database texts: NAME LINES SEED [VARIANT]. A variant drops, re-rates,
# inserts and moves lines of the base text, as a feed update would.
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
def base(lines, seed):
    r = random.Random(seed)
    return [f"{r.choice(['www.', '', 'cdn.'])}site{r.randrange(10**6)}.example/{r.choice(['', 'a/', 'b/c/'])}\t{r.choice('234')}\n"
            for _ in range(lines)]
def variant(lines, seed):
    r = random.Random(seed)
    out = []
    for line in lines:
        x = r.random()
        if x < 0.05: continue
        if x < 0.10: line = line[:-2] + r.choice('234') + "\n"
        out.append(line)
        if r.random() < 0.03: out.append(f"new{r.randrange(10**6)}.example\t{r.choice('234')}\n")
    cut = len(out) // 3
    return out[cut:2 * cut] + out[:cut] + out[2 * cut:]
def write(name, lines):
    with open(f"{work}/{name}", "w", newline="") as f: f.writelines(lines)
big = base(70000, 1)
write("big_old.txt", big); write("big_new.txt", variant(big, 2))
small = base(60, 3)
write("small_old.txt", small); write("small_new.txt", variant(small, 4))
write("empty.txt", [])
PY

echo "-- Encrypt and Decrypt against openssl enc -aes-256-cbc"
for size in 0 15 16 4095 4096 4097 1000003 4000000; do
  head -c "$size" /dev/urandom >"$work/plain"
  enc "$work/plain" "$work/openssl.enc"
  check "encrypt $size bytes" exits 0 encrypt "$work/plain" "$work/ours.enc"
  check "  ... byte-identical to openssl" same "$work/ours.enc" "$work/openssl.enc"
  check "decrypt openssl's $size bytes" exits 0 decrypt "$work/openssl.enc" "$work/ours.dec"
  check "  ... gives the input back" same "$work/ours.dec" "$work/plain"
done
for size in 0 15 17; do
  head -c "$size" /dev/urandom >"$work/bad.enc"
  check "decrypt $size bytes fails with 5" exits 5 decrypt "$work/bad.enc" "$work/ours.dec"
done
# A large ciphertext, decrypted in chunks, whose plaintext ends in a 0 byte: no padding
# ends in one, so the last chunk's padding check fails it.
{ head -c 2000015 /dev/urandom; printf '\0'; } >"$work/plain"
openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/plain" -out "$work/bad.enc"
check "decrypt 2000016 bytes with a bad padding fails with 5" exits 5 decrypt "$work/bad.enc" "$work/ours.dec"

echo "-- MD5Filter against md5sum"
for size in 0 4097 1000003; do
  head -c "$size" /dev/urandom >"$work/plain"
  check "md5 $size bytes runs" exits 0 md5 "$work/plain" "$work/md5.out" "$work/digest"
  check "  ... output equals input" same "$work/md5.out" "$work/plain"
  check "  ... digest = md5sum" test "$(cat "$work/digest")" = "$(md5sum <"$work/plain" | cut -d' ' -f1)"
done

echo "-- Compress and Decompress against bzip2"
for text in empty small_old big_old; do
  in="$work/$text.txt"
  check "compress $text" exits 0 compress "$in" "$work/ours.bz2"
  check "  ... starts with BZh5" test "$(head -c 4 "$work/ours.bz2")" = "BZh5"
  check "  ... bzip2 -dc gives it back" bash -c "bzip2 -dc <'$work/ours.bz2' | cmp -s - '$in'"
  bzip2 -5 -c "$in" >"$work/ref.bz2"
  check "decompress bzip2 -5 of $text" exits 0 decompress "$work/ref.bz2" "$work/ours.txt"
  check "  ... byte-identical" same "$work/ours.txt" "$in"
done
check "big text spans several 500,000-byte blocks ($(wc -c <"$work/big_old.txt") bytes)" \
  test "$(wc -c <"$work/big_old.txt")" -gt 1500000
bzip2 -5 -c "$work/small_old.txt" >"$work/a.bz2"
bzip2 -5 -c "$work/small_new.txt" >"$work/b.bz2"
cat "$work/a.bz2" "$work/b.bz2" >"$work/ab.bz2"
check "two concatenated streams decompress" exits 0 decompress "$work/ab.bz2" "$work/ours.txt"
check "  ... to the first stream only (bzip2 -dc gives both)" same "$work/ours.txt" "$work/small_old.txt"
head -c $(( $(wc -c <"$work/a.bz2") - 1 )) "$work/a.bz2" >"$work/cut.bz2"
check "a stream cut by one byte fails with 5" exits 5 decompress "$work/cut.bz2" "$work/ours.txt"

echo "-- Patch against Debian's bsdiff and bspatch"
for pair in small_old:small_new big_old:big_new big_old:big_old big_new:big_old; do
  old="$work/${pair%%:*}.txt"; new="$work/${pair##*:}.txt"
  rm -f "$work/p.bsdiff"
  bsdiff "$old" "$new" "$work/p.bsdiff"
  check "patch ${pair} ($(wc -c <"$old") -> $(wc -c <"$new") bytes)" exits 0 patch "$old" "$work/p.bsdiff" "$work/ours.txt"
  check "  ... byte-identical" same "$work/ours.txt" "$new"
done
# Debian's bsdiff refuses empty files (it maps its inputs into memory). For these pairs
# the patch is written here in the form bsdiff gives them (one triple (0, new size, 0)
# with the new text as extra data, or no triple at all) and must first satisfy
# Debian's bspatch.
for pair in empty:small_new small_old:empty empty:empty empty:big_new; do
  old="$work/${pair%%:*}.txt"; new="$work/${pair##*:}.txt"
  python3 - "$old" "$new" "$work/p.bsdiff" <<'PY'
import bz2, sys
old, new = (open(p, "rb").read() for p in sys.argv[1:3])
assert not old or not new
def integer(v):
    b = bytearray(abs(v).to_bytes(8, "little"))
    if v < 0: b[7] |= 0x80
    return bytes(b)
control = bz2.compress(integer(0) + integer(len(new)) + integer(0) if new else b"")
diff, extra = bz2.compress(b""), bz2.compress(new)
with open(sys.argv[3], "wb") as f:
    f.write(b"BSDIFF40" + integer(len(control)) + integer(len(diff)) + integer(len(new)) + control + diff + extra)
PY
  rm -f "$work/bspatch.txt"
  bspatch "$old" "$work/bspatch.txt" "$work/p.bsdiff"
  check "bspatch accepts the patch ${pair}" same "$work/bspatch.txt" "$new"
  check "patch ${pair} ($(wc -c <"$old") -> $(wc -c <"$new") bytes)" exits 0 patch "$old" "$work/p.bsdiff" "$work/ours.txt"
  check "  ... byte-identical" same "$work/ours.txt" "$new"
done

echo "-- Whole feed envelopes (bzip2 -5 | openssl enc)"
bzip2 -5 -c "$work/big_old.txt" >"$work/old.bz2"; enc "$work/old.bz2" "$work/l_1.db"
check "feed-read of a feed made by bzip2 and openssl" exits 0 feed-read "$work/l_1.db" "$work/ours.txt"
check "  ... gives the text" same "$work/ours.txt" "$work/big_old.txt"
check "feed-write" exits 0 feed-write "$work/big_new.txt" "$work/written.db"
check "  ... openssl and bzip2 read it back" \
  bash -c "openssl enc -d -aes-256-cbc -K $key -iv $iv -in '$work/written.db' | bzip2 -dc | cmp -s - '$work/big_new.txt'"
bsdiff "$work/big_old.txt" "$work/big_new.txt" "$work/p.bsdiff"; enc "$work/p.bsdiff" "$work/l_1-to-2.update"
check "feed-patch: encrypted patch on an installed feed" exits 0 feed-patch "$work/l_1.db" "$work/l_1-to-2.update" "$work/l_2.db"
check "  ... new feed decodes with openssl and bzip2 to the new text" \
  bash -c "openssl enc -d -aes-256-cbc -K $key -iv $iv -in '$work/l_2.db' | bzip2 -dc | cmp -s - '$work/big_new.txt'"
check "feed-read of a missing file gives 4" exits 4 feed-read "$work/missing.db" "$work/ours.txt"

echo "-- Streams of bzip2 and lbzip2, decoded block by block (feed-read of large feeds)"
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
r = random.Random(5)
# Short runs of random bytes, now and then one of 250 to 260 bytes, around the
# run-length code's edges (4 and 255 more).
parts, size = [], 0
while size < 3000000:
    length = r.choice((1, 1, 2, 3, 4, 5, 8)) if r.random() < 0.99 else r.randrange(250, 261)
    parts.append(bytes([r.randrange(256)]) * length)
    size += length
open(f"{work}/runs.txt", "wb").write(b"".join(parts))
open(f"{work}/random.txt", "wb").write(bytes(r.randrange(256) for _ in range(1500000)))
PY
for text in big_old runs random; do
  for coder in "bzip2 -1" "bzip2 -9" "lbzip2 -1 -n2" "lbzip2 -9 -n2"; do
    $coder -c "$work/$text.txt" >"$work/s.bz2"; enc "$work/s.bz2" "$work/s.db"
    check "feed-read of $text by $coder ($(wc -c <"$work/s.bz2") bytes)" exits 0 feed-read "$work/s.db" "$work/ours.txt"
    check "  ... gives the text" same "$work/ours.txt" "$work/$text.txt"
  done
done

echo "-- SHA-256 (sha256sum, openssl dgst -sha256)"
for size in 0 1 55 56 64 65 1000000 20000001; do
  head -c "$size" "$work/big_old.txt" >"$work/hash.in"
  [ "$(wc -c <"$work/hash.in")" -eq "$size" ] || python3 -c "import os,sys; sys.stdout.buffer.write(os.urandom($size))" >"$work/hash.in"
  check "sha256 of $size bytes" exits 0 sha256 "$work/hash.in" "$work/hash.ours"
  check "  ... equals sha256sum" bash -c "[ \"\$(cat '$work/hash.ours')\" = \"\$(sha256sum '$work/hash.in' | cut -d' ' -f1)\" ]"
  check "  ... equals openssl dgst -sha256" \
    bash -c "[ \"\$(cat '$work/hash.ours')\" = \"\$(openssl dgst -sha256 -r '$work/hash.in' | cut -d' ' -f1)\" ]"
done

echo "-- ECDSA P-256 signatures made by openssl dgst -sha256 -sign (DER converted to r||s)"
for name in a b; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key-$name.pem" 2>/dev/null
  openssl pkey -in "$work/key-$name.pem" -pubout -outform DER | tail -c 64 >"$work/key-$name.point"
done
raw_signature() {  # raw_signature DER RAW: r||s, 32 bytes each, big-endian
  python3 -c "
import sys
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
r, s = decode_dss_signature(open(sys.argv[1], 'rb').read())
open(sys.argv[2], 'wb').write(r.to_bytes(32, 'big') + s.to_bytes(32, 'big'))" "$1" "$2"
}
printf 'webmoat-statement 1\nversion 43\nsequence 12\nsha256 %s\n' "$(sha256sum "$work/big_old.txt" | cut -d' ' -f1)" >"$work/msg-statement"
: >"$work/msg-empty"
head -c 1000000 "$work/big_new.txt" >"$work/msg-large"
for message in statement empty large; do
  for round in 1 2 3; do  # a fresh signature each time: r and s of every size, leading zeros included
    openssl dgst -sha256 -sign "$work/key-a.pem" -out "$work/sig.der" "$work/msg-$message"
    raw_signature "$work/sig.der" "$work/sig.raw"
    check "verify openssl's signature of the $message message ($round)" \
      exits 0 verify "$work/key-a.point" "$work/sig.raw" "$work/msg-$message"
  done
  check "  ... refused under another key" exits 5 verify "$work/key-b.point" "$work/sig.raw" "$work/msg-$message"
  python3 -c "import sys; b = bytearray(open(sys.argv[1], 'rb').read()); b[40] ^= 4; open(sys.argv[1], 'wb').write(b)" "$work/sig.raw"
  check "  ... refused with one bit of s flipped" exits 5 verify "$work/key-a.point" "$work/sig.raw" "$work/msg-$message"
done
openssl dgst -sha256 -sign "$work/key-a.pem" -out "$work/sig.der" "$work/msg-statement"
raw_signature "$work/sig.der" "$work/sig.raw"
check "openssl verifies the statement's signature itself" \
  bash -c "openssl pkey -in '$work/key-a.pem' -pubout -out '$work/pub-a.pem' && openssl dgst -sha256 -verify '$work/pub-a.pem' -signature '$work/sig.der' '$work/msg-statement' >/dev/null"
printf 'x' >>"$work/msg-statement"
check "  ... refused by ours with one byte more in the message" exits 5 verify "$work/key-a.point" "$work/sig.raw" "$work/msg-statement"

echo "-- statements that webmoat-feed publish --signing-key signs, verified by CNG"
feed_tool="$WEBMOAT_SOURCE_DIR/tools/webmoat-feed"
python3 "$feed_tool" keygen "$work/publisher.pem" "$work/publisher.pub" >/dev/null
openssl pkey -pubin -in "$work/publisher.pub" -outform DER | tail -c 64 >"$work/publisher.point"
mkdir "$work/published"
for version in 1 2 3; do  # a fresh signature each time
  printf 'a.example\t%s\nb.example\t2\n' "$((version + 1))" >"$work/v$version.txt"
  python3 "$feed_tool" --keys "$WEBMOAT_KEYS_FILE" publish --signing-key "$work/publisher.pem" \
    "$work/published" "$version" "$work/v$version.txt" >/dev/null 2>&1
  statement="$work/published/feeds/$version.statement"
  head -n 4 "$statement" >"$work/statement.signed"
  sed -n 's/^signature //p' "$statement" | base64 -d >"$work/statement.raw"
  check "verify the statement of version $version that publish signed" \
    exits 0 verify "$work/publisher.point" "$work/statement.raw" "$work/statement.signed"
  check "  ... refused under another key" \
    exits 5 verify "$work/key-a.point" "$work/statement.raw" "$work/statement.signed"
done

echo "$checks checks, $failures failed"
[ "$failures" -eq 0 ]
