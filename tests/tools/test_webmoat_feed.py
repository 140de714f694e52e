#!/usr/bin/env python3
"""The webmoat-feed command as a script sees it: its version, exit statuses and help."""

import os
import re
import sys
import unittest

from support import FEED_TOOL, REPO, TEXT_1, Scratch, run


class CommandTest(Scratch):
    """The command's table, its exit statuses and help."""

    def test_version_and_exit_statuses(self):
        with open(os.path.join(REPO, "CMakeLists.txt")) as f:
            project = re.search(r"project\(webmoat VERSION ([0-9.]+)", f.read()).group(1)
        shown = self.check(run(sys.executable, FEED_TOOL, "--version"))
        self.assertEqual(shown.stdout.decode(), "webmoat-feed %s\n" % project)
        self.write("refused.txt", b"")
        cases = [("accepted", ["check", self.write("text", TEXT_1)], 0),
                 ("refused", ["check", self.path("refused.txt")], 1),
                 ("unreadable", ["check", self.path("absent.txt")], 66),
                 ("unreadable feed", ["unpack", self.path("absent.db"), self.path("out")], 66),
                 ("unknown option", ["check", "--bogus", self.path("text")], 64),
                 ("missing argument", ["pack", self.path("text")], 64),
                 ("unknown command", ["bogus"], 64)]
        for name, args, status in cases:
            with self.subTest(name):
                self.assertEqual(self.feed(*args).returncode, status)
        helped = self.check(run(sys.executable, FEED_TOOL, "--help")).stdout.decode()
        for line in ("Exit status:", "  64    usage", "  66    an input file"):
            self.assertIn(line, helped)
        self.assertIn("66 when the text cannot be read",
                      self.check(self.feed("check", "--help")).stdout.decode().replace("\n", " "))

    def test_help_names_every_command(self):
        completed = self.check(run(sys.executable, FEED_TOOL, "--help"))
        for command in (b"pack", b"unpack", b"patch", b"publish", b"WEBMOAT_FEED_KEY"):
            self.assertIn(command, completed.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
