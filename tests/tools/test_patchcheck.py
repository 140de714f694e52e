#!/usr/bin/env python3
"""The publisher's streaming patch check (tools/feedlib/patchcheck.py) against Debian's
bspatch: on good patches and on damaged or hostile ones, the check passes a patch
exactly when bspatch turns the old text into the new one, except where the check is
meant to be stricter (the library's own limits, old bytes from outside the old text),
and those rows say so."""

import bz2
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from support import FEED_TOOL, database_text

from feedlib import linediff, patchcheck


def edited(text, seed):
    """text with about one line in twenty changed, removed or followed by a new one."""
    generator = random.Random(seed)
    out = []
    for line in text.splitlines(keepends=True):
        roll = generator.random()
        if roll < 0.02:
            continue
        out.append(b"changed%d.example\t4\n" % generator.randrange(10**6) if roll < 0.04 else line)
        if roll > 0.98:
            out.append(b"inserted%d.example/x\t3\n" % generator.randrange(10**6))
    return b"".join(out)


def number(value):
    return struct.pack("<Q", (-value | 1 << 63) if value < 0 else value)


def patch_of(triples, diff, extra, new_size, control_stream=None, diff_stream=None,
             extra_stream=None):
    """A BSDIFF40 patch from its parts, made here with bz2 alone; a *_stream given
    replaces that block's compressed bytes as they are."""
    control = control_stream if control_stream is not None else bz2.compress(
        b"".join(number(x) + number(y) + number(z) for x, y, z in triples))
    diff = diff_stream if diff_stream is not None else bz2.compress(diff)
    extra = extra_stream if extra_stream is not None else bz2.compress(extra)
    return (b"BSDIFF40" + number(len(control)) + number(len(diff)) + number(new_size)
            + control + diff + extra)


def added(old, diff):
    return bytes((a + b) & 0xFF for a, b in zip(old, diff))


class PatchCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="webmoat-patch-check-")
        cls.old = database_text(3000, 1)
        cls.new = edited(cls.old, 2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def bspatch(self, old, patch):
        """What Debian's bspatch makes of old with patch, or None when it fails."""
        out = self.path("bspatch.new")
        if os.path.exists(out):
            os.unlink(out)
        run = subprocess.run(["bspatch", self.write("bspatch.old", old), out,
                              self.write("bspatch.patch", patch)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if run.returncode != 0:
            return None
        with open(out, "rb") as f:
            return f.read()

    def bsdiff(self, old, new):
        subprocess.run(["bsdiff", self.write("bsdiff.old", old), self.write("bsdiff.new", new),
                        self.path("bsdiff.patch")], check=True)
        with open(self.path("bsdiff.patch"), "rb") as f:
            return f.read()

    def verdict(self, old, patch, new):
        """None when the check passes the patch, else its reason."""
        try:
            patchcheck.check(old, patch, len(new), hashlib.sha256(new).digest())
        except patchcheck.PatchRefused as refused:
            return str(refused)
        return None

    def assert_rows(self, rows):
        """rows: (name, old, patch, new, whether bspatch gives new, the check's reason
        fragment or None when it passes the patch)."""
        for name, old, patch, new, bspatch_gives_new, reason in rows:
            with self.subTest(name):
                self.assertEqual(self.bspatch(old, patch) == new, bspatch_gives_new,
                                 "the fixture is not what its row says")
                verdict = self.verdict(old, patch, new)
                if reason is None:
                    self.assertIsNone(verdict)
                else:
                    self.assertIsNotNone(verdict, "passed")
                    self.assertIn(reason, verdict)

    def test_good_patches_pass(self):
        # Bytes that wrap around (0xff + 0x01, 0x80 + 0x80) in every position of a diff
        # longer than the check's piece, and a patch of Debian's bsdiff that adds
        # non-zero diff bytes all over.
        generator = random.Random(3)
        big_old = generator.randbytes(1536 * 1024)
        big_diff = generator.randbytes(len(big_old) - 1000) + \
            b"\xff\x01\x80\x80\x7f\x01\x00" * 100 + bytes(300)
        big_new = added(big_old, big_diff) + b"tail"
        wraps = patch_of([(len(big_diff), 4, 0)], big_diff, b"tail", len(big_new))
        rows = [
            ("line diff", self.old, linediff.LinePatch(self.old, self.new).bsdiff40(), self.new,
             True, None),
            ("bsdiff", self.old, self.bsdiff(self.old, self.new), self.new, True, None),
            ("bsdiff, reordered lines", self.old,
             self.bsdiff(self.old, b"".join(sorted(self.new.splitlines(True)))),
             b"".join(sorted(self.new.splitlines(True))), True, None),
            ("diff bytes that wrap, past one piece", big_old, wraps, big_new, True, None),
            ("to an empty text", self.old, linediff.LinePatch(self.old, b"").bsdiff40(), b"",
             True, None),
            ("from an empty text", b"", linediff.LinePatch(b"", self.new).bsdiff40(), self.new,
             True, None),
            # Moving the old position backwards and far outside the text is fine while
            # nothing is added from there.
            ("steps back and out without adding", b"abcdef",
             patch_of([(3, 1, -10), (0, 1, 20), (0, 0, -10), (3, 0, 0)], bytes(6), b"XY", 8),
             b"abcXYdef", True, None),
        ]
        self.assert_rows(rows)

    def test_damaged_and_hostile_patches_are_refused(self):
        old, new = self.old, self.new
        good = linediff.LinePatch(old, new).bsdiff40()
        control_length = struct.unpack_from("<Q", good, 8)[0]
        diff_length = struct.unpack_from("<Q", good, 16)[0]
        other_new = new[:-2] + b"9\n"
        wrong_old = old[:100] + b"X" + old[101:]
        small_old, small_new = b"abcdefgh", b"abcdXYZ!"
        triples = [(4, 4, 0)]

        def small(triples=triples, diff=bytes(4), extra=b"XYZ!", size=8, **streams):
            return patch_of(triples, diff, extra, size, **streams)

        header = bytearray(good)
        header[:8] = b"BSDIFF41"
        negative = bytearray(good)
        negative[15] |= 0x80
        huge_length = good[:8] + number(1 << 31) + good[16:]
        past_end = good[:8] + number(len(good)) + good[16:]
        diff_cut = bz2.compress(bytes(4))[:-6]
        rows = [
            ("another new text of the same size", old, good, other_new, False,
             "another text than the new one"),
            ("another new text, another size", old, good, new + b"z.example\t2\n", False,
             "the patch makes %d bytes" % len(new)),
            ("wrong old text", wrong_old, good, new, False, "another text than the new one"),
            ("truncated in the header", old, good[:20], new, False, "shorter than its 32-byte"),
            ("truncated in the control block", old, good[:32 + control_length // 2], new, False,
             "a block offset past the end"),
            ("truncated in the extra block", old, good[:-(len(good) - 32 - control_length
                                                       - diff_length) // 2], new, False,
             "extra block"),
            ("truncated to the blocks' offsets", old,
             good[:32 + control_length + diff_length], new, False, "extra block"),
            ("another signature", old, bytes(header), new, False, "no BSDIFF40 signature"),
            ("a negative length", old, bytes(negative), new, False, "out of range"),
            ("a length of 2^31", old, huge_length, new, False, "out of range"),
            ("a block offset past the end", old, past_end, new, False, "offset past the end"),
            ("adds past the new text", small_old, small([(9, 0, 0)], diff=bytes(9)), small_new,
             False, "adds past the new size"),
            ("copies past the new text", small_old, small([(4, 5, 0)], extra=b"XYZ!!"),
             small_new, False, "copies past the new size"),
            ("a negative add length", small_old, small([(-1, 4, 0), (4, 0, 0)]), small_new,
             False, "adds past the new size"),
            ("a negative copy length", small_old, small([(4, -1, 0), (0, 4, 0)]), small_new,
             False, "copies past the new size"),
            ("adds from before the old text", small_old, small([(0, 0, -2), (4, 4, 0)]),
             small_new, False, "from outside the old text"),
            ("adds from past the old text", small_old, small([(0, 0, 6), (4, 4, 0)]), small_new,
             False, "from outside the old text"),
            ("control ends early", small_old, small([(4, 0, 0)]), small_new, False,
             "control block ends before the new text is complete"),
            ("diff block runs out", small_old, small(diff=bytes(3)), small_new, False,
             "diff block runs out"),
            ("extra block runs out", small_old, small(extra=b"XY"), small_new, False,
             "extra block runs out"),
            ("diff block cut short", small_old, small(diff_stream=diff_cut), small_new, False,
             "diff block"),
            ("control block cut short", small_old,
             small(control_stream=bz2.compress(number(4) + number(4) + number(0))[:-4]),
             small_new, False, "control block"),
            ("a damaged extra block", small_old,
             small(extra_stream=bz2.compress(b"XYZ!")[:-12] + b"\x55" * 12), small_new,
             False, "extra block"),
            ("an old step that overflows", small_old,
             small([(4, 0, (1 << 63) - 1), (0, 4, 1)]), small_new, False, "out of range"),
        ]
        self.assert_rows(rows)

    def test_the_library_s_limits_refuse_what_bspatch_takes(self):
        # A patch every client refuses is no use however bspatch reads it; and old
        # bytes from outside the old text would make the new text from the diff alone.
        old, new = b"abcdefgh", b"abcdXYZ!"
        parts = ([(4, 4, 0)], bytes(4), b"XYZ!", 8)
        zeros_triple = number(0) * 3
        rows = [
            ("a diff block longer than the new size", old,
             patch_of(*parts[:1], bytes(9), *parts[2:]), new, True,
             "diff block decodes past"),
            ("an extra block longer than the new size", old,
             patch_of(*parts[:2], b"XYZ!" + bytes(5), 8), new, True, "extra block decodes past"),
            ("more triples than the new size allows", old,
             patch_of(parts[0] + [(0, 0, 0)] * 9, *parts[1:]), new, True,
             "more control triples"),
            ("a triple adds from past the old text", b"abcd",
             patch_of([(8, 0, 0)], b"\0\0\0\0XYZ!", b"", 8), new, True,
             "from outside the old text"),
            ("a control block with more after the new text", old,
             patch_of(*parts, control_stream=bz2.compress(
                 number(4) + number(4) + number(0) + zeros_triple + b"\x01\x02")), new, True,
             None),
            # bspatch stops reading a block once it has what it needs; the library
            # decodes each to its end, where the stream's checksum is.
            ("an extra block without its end", old,
             patch_of(*parts, extra_stream=bz2.compress(b"XYZ!")[:-7]), new, True,
             "extra block is cut short"),
            ("a new size above 1 GiB", old, b"BSDIFF40" + number(0) + number(0)
             + number((1 << 30) + 1), new, False, "too large"),
        ]
        self.assert_rows(rows)

    def test_blocks_that_decode_to_much_are_stopped(self):
        # Small blocks that decode to far more than the new size: refused once past it.
        zeros = bz2.BZ2Compressor(9)
        piece = bytes(1 << 20)
        bomb = b"".join(zeros.compress(piece) for _ in range(64)) + zeros.flush()
        self.assertLess(len(bomb), 1 << 12)
        new = database_text(200, 4)
        rows = [("control", dict(control_stream=bomb), "more control triples"),
                ("diff", dict(diff_stream=bomb), "diff block decodes past"),
                ("extra", dict(extra_stream=bomb), "extra block decodes past")]
        for name, streams, reason in rows:
            with self.subTest(name):
                patch = patch_of([(0, len(new), 0)], b"", new, len(new), **streams)
                self.assertIn(reason, self.verdict(b"", patch, new))

    def test_mutated_patches_agree_with_bspatch(self):
        """Seeded mutations of a good patch's triples, blocks and bytes. Where bspatch
        fails, the check refuses; where bspatch applies the mutant, the check passes it
        for what bspatch made and for the new text only if that is what bspatch made,
        or refuses it for one of its stricter reasons. bspatch reads a block only as far
        as the triples need, so damage behind that (the stream's checksum, or a block's
        own, which is checked once the block has been read out) passes there: the
        library decodes every block to its end and refuses it."""
        old = database_text(300, 5)
        new = edited(old, 6)
        lines = linediff.LinePatch(old, new)
        stricter = ("from outside the old text", "decodes past", "more control triples",
                    "cut short", "is damaged")
        generator = random.Random(7)
        seen = {"applied": 0, "refused by both": 0}
        for case in range(300):
            triples = [list(t) for t in lines.triples]
            diff, extra = bytearray(lines.copied), bytearray(lines.extra)
            what = generator.randrange(4)
            if what == 0:
                triple = generator.choice(triples)
                triple[generator.randrange(3)] += generator.choice((-100, -1, 1, 7, 1 << 20))
            elif what == 1:
                for _ in range(generator.randrange(1, 20)):
                    diff[generator.randrange(len(diff))] = generator.randrange(256)
            elif what == 2:
                extra[generator.randrange(len(extra))] ^= 1 << generator.randrange(8)
            patch = bytearray(patch_of(triples, bytes(diff), bytes(extra), len(new)))
            if what == 3:
                if generator.random() < 0.5:
                    del patch[generator.randrange(len(patch)):]
                else:
                    patch[generator.randrange(len(patch))] = generator.randrange(256)
            patch = bytes(patch)
            with self.subTest(case=case, mutation=what):
                made = self.bspatch(old, patch)
                verdict = self.verdict(old, patch, new)
                if made is None:
                    self.assertIsNotNone(verdict, "passed a patch that bspatch refuses")
                    seen["refused by both"] += 1
                    continue
                if made != new:
                    self.assertIsNotNone(verdict, "passed a patch for another text")
                elif verdict is not None:
                    self.assertTrue(any(r in verdict for r in stricter), verdict)
                against_made = self.verdict(old, patch, made)
                if against_made is None:
                    seen["applied"] += 1
                else:
                    self.assertTrue(any(r in against_made for r in stricter), against_made)
        # The mutations reach both kinds often enough to mean something.
        self.assertGreater(seen["applied"], 50, seen)
        self.assertGreater(seen["refused by both"], 50, seen)

    def test_the_tool_makes_and_checks_patches_without_bspatch(self):
        # No bspatch on the PATH: the line diff is made and checked all the same; only
        # the bsdiff method needs a program, and says which.
        keys = self.write("keys.env", ("WEBMOAT_FEED_KEY=%s\nWEBMOAT_FEED_IV=%s\n"
                                       % ("11" * 32, "22" * 16)).encode())
        env = dict(os.environ, PATH=self.folder)
        args = [sys.executable, FEED_TOOL, "--keys", keys, "patch"]
        old, new = self.write("old.txt", self.old), self.write("new.txt", self.new)
        made = subprocess.run(args + ["--method", "lines", old, new, self.path("out")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        self.assertIn(b"(line diff,", made.stderr)
        refused = subprocess.run(args + ["--method", "bsdiff", old, new, self.path("out2")],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"bsdiff not found", refused.stderr)
        decrypted = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", "11" * 32,
                                    "-iv", "22" * 16, "-in", self.path("out")],
                                   stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(self.bspatch(self.old, decrypted), self.new)


if __name__ == "__main__":
    unittest.main()
