#!/usr/bin/env python3
"""webmoat-feed patch against openssl and bspatch."""

import unittest

from support import TEXT_2, Scratch, database_text


class PatchCommandTest(Scratch):
    """patch (feedlib/patches.py)."""

    def test_patch_decrypts_with_openssl_and_applies_with_bspatch(self):
        old, new = database_text(3000, 4), database_text(3000, 4) + TEXT_2
        self.check(self.feed("patch", self.write("old", old), self.write("new", new),
                             self.path("patch")))
        raw = self.openssl_decrypt("patch")
        self.assertEqual(raw[:8], b"BSDIFF40")
        self.assertEqual(self.bspatch(old, raw), new)


if __name__ == "__main__":
    unittest.main(verbosity=2)
