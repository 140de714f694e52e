#!/usr/bin/env python3
"""Feed files from webmoat-feed pack and unpack against openssl and bzip2, and the tools'
way with standard input, output and targets that are no regular file."""

import concurrent.futures
import os
import unittest

from support import TEXT_1, TEXT_2, Scratch, database_text, run


class EnvelopeTest(Scratch):
    """pack and unpack (feedlib/envelope.py)."""

    def test_pack_and_unpack_round_trip(self):
        texts = {"small": TEXT_1, "every byte": bytes(range(256)) * 3 + b"\nz.example\t2",
                 "large": database_text(30000, 1)}
        for name, text in texts.items():
            with self.subTest(name):
                self.write("text", text)
                self.check(self.feed("pack", self.path("text"), self.path("feed")))
                self.check(self.feed("unpack", self.path("feed"), self.path("back")))
                self.assertEqual(self.read("back"), text)

    def test_feed_decrypts_with_openssl_to_bzip2_of_block_size_5(self):
        text = database_text(2000, 2)
        self.check(self.feed("pack", self.write("text", text), self.path("feed")))
        compressed = self.openssl_decrypt("feed")
        self.assertEqual(compressed[:4], b"BZh5")
        self.assertEqual(self.check(run("bzip2", "-dc", stdin=compressed)).stdout, text)

    def test_unpack_reads_a_feed_made_by_openssl_and_bzip2(self):
        text = database_text(500, 3)
        compressed = self.check(run("bzip2", "-5", "-c", stdin=text)).stdout
        feed = self.check(run("openssl", "enc", "-aes-256-cbc", "-K", self.key, "-iv", self.iv,
                              stdin=compressed)).stdout
        self.write("feed", feed)
        self.check(self.feed("unpack", self.path("feed"), self.path("back")))
        self.assertEqual(self.read("back"), text)

    def test_dash_is_standard_input_and_output_and_no_target_is_replaced(self):
        self.check(self.feed("pack", self.write("text", TEXT_2), self.path("feed")))
        piped = self.check(self.feed("unpack", self.path("feed"), "-"))
        self.assertEqual(piped.stdout, TEXT_2)
        self.assertFalse(os.path.exists(self.path("-")))
        self.assertEqual(self.check(self.feed("unpack", "-", "-", stdin=self.read("feed"))).stdout,
                         TEXT_2)
        packed = self.check(self.feed("pack", "-", "-", stdin=TEXT_2)).stdout
        self.assertEqual(self.check(run("bzip2", "-dc", stdin=self.openssl_decrypt_bytes(packed)))
                         .stdout, TEXT_2)
        self.assertIn(b"3 lines, 3 entries", self.check(self.feed("check", "-", stdin=TEXT_2)).stdout)
        # /dev/stdout (a link to a pipe here) is written into and stays a link.
        through = self.check(self.feed("unpack", self.path("feed"), "/dev/stdout"))
        self.assertEqual(through.stdout, TEXT_2)
        self.assertTrue(os.path.islink("/dev/stdout"))
        # A link to a regular file keeps its place; its target gets the text.
        self.write("target", b"old")
        os.symlink(self.path("target"), self.path("link"))
        self.check(self.feed("unpack", self.path("feed"), self.path("link")))
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(self.read("target"), TEXT_2)
        # A pipe is written into.
        os.mkfifo(self.path("fifo"))
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            reader = pool.submit(self.read, "fifo")
            self.check(self.feed("unpack", self.path("feed"), self.path("fifo")))
            self.assertEqual(reader.result(timeout=30), TEXT_2)
        self.assertFalse(os.path.isfile(self.path("fifo")))
        folder = self.feed("unpack", self.path("feed"), self.folder)
        self.assertEqual(folder.returncode, 1)
        self.assertIn(b"it is a folder", folder.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
