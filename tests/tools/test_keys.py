#!/usr/bin/env python3
"""Where the feed key and IV come from, and the one-line errors of a bad one."""

import os
import sys
import unittest

from support import FEED_TOOL, TEXT_1, TEXT_2, Scratch, run


class KeysTest(Scratch):
    """The key sources (feedlib/keys.py) and the errors of a command."""

    def test_every_key_source_gives_the_same_feed(self):
        text = self.write("text", TEXT_2)
        sources = {
            "--keys first": ["--keys", self.keys_file, "pack", text],
            "--keys after the command": ["pack", "--keys", self.keys_file, text],
            "--key and --iv": ["--key", self.key, "--iv", self.iv.upper(), "pack", text],
            "WEBMOAT_KEYS_FILE": ["pack", text],
        }
        env = dict(os.environ, WEBMOAT_KEYS_FILE=self.keys_file)
        feeds = set()
        for name, args in sources.items():
            with self.subTest(name):
                out = self.path("feed-" + name.replace(" ", "_"))
                self.check(run(sys.executable, FEED_TOOL, *args, out, env=env))
                feeds.add(self.read(out))
        self.assertEqual(len(feeds), 1)

    def test_errors_are_one_clear_line(self):
        self.write("text", TEXT_1)
        self.check(self.feed("pack", self.path("text"), self.path("feed")))
        self.write("no-iv.env", ("WEBMOAT_FEED_KEY=%s\n" % self.key).encode())
        self.write("short.env", ("WEBMOAT_FEED_KEY=%s\nWEBMOAT_FEED_IV=%s\n"
                                 % (self.key[:-2], self.iv)).encode())
        other_key = os.urandom(32).hex()
        cases = [
            ("missing text", ["--keys", self.keys_file, "pack", self.path("absent.txt"),
                              self.path("out")],
             "cannot read the database text %s: No such file" % self.path("absent.txt")),
            ("missing feed", ["--keys", self.keys_file, "unpack", self.path("absent.db"),
                              self.path("out")], "No such file"),
            ("missing old text", ["--keys", self.keys_file, "patch", self.path("absent.txt"),
                                  self.path("text"), self.path("out")], "No such file"),
            ("short key", ["--key", self.key[:62], "--iv", self.iv, "pack", self.path("text"),
                           self.path("out")], "feed key must be 64 hex digits (32 bytes), not 62"),
            ("long IV", ["--key", self.key, "--iv", self.iv + "00", "pack", self.path("text"),
                         self.path("out")], "feed IV must be 32 hex digits (16 bytes), not 34"),
            ("short key in a file", ["--keys", self.path("short.env"), "pack", self.path("text"),
                                     self.path("out")], "not 62 (in %s)" % self.path("short.env")),
            ("key not hex", ["--key", "g" * 64, "--iv", self.iv, "pack", self.path("text"),
                             self.path("out")], "hex digits only"),
            ("key without IV", ["--key", self.key, "pack", self.path("text"), self.path("out")],
             "--key and --iv go together"),
            ("missing keys file", ["--keys", self.path("absent.env"), "pack", self.path("text"),
                                   self.path("out")], "cannot read the keys file"),
            ("keys file without IV", ["--keys", self.path("no-iv.env"), "pack", self.path("text"),
                                      self.path("out")], "has no WEBMOAT_FEED_IV"),
            # About one wrong key in 256 leaves valid-looking padding; bzip2 catches those.
            ("wrong key", ["--key", other_key, "--iv", self.iv, "unpack", self.path("feed"),
                           self.path("out")],
             ("does not decrypt with this key", "holds no valid bzip2 stream")),
            ("not a feed", ["--keys", self.keys_file, "unpack", self.path("text"),
                            self.path("out")], "is not AES-CBC ciphertext"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                completed = run(sys.executable, FEED_TOOL, *args)
                self.assertNotEqual(completed.returncode, 0)
                error = completed.stderr.decode()
                messages = message if isinstance(message, tuple) else (message,)
                self.assertTrue(any(m in error for m in messages), error)
                self.assertTrue(error.startswith("webmoat-feed: error: "), error)
                self.assertEqual(error.count("\n"), 1, error)
                self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
