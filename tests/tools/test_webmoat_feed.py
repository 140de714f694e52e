#!/usr/bin/env python3
"""The webmoat-feed command as a script sees it: its version, exit statuses and help,
and the one-line errors that an operator's script reads."""

import os
import re
import sys
import unittest

from support import FEED_TOOL, REPO, TEXT_1, Scratch, run

from feedlib import manpage, webmoat_feed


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
                 ("unknown command", ["bogus"], 64),
                 ("prune keeping none", ["prune", self.folder, "--keep", "0"], 64),
                 ("prune keeping a word", ["prune", self.folder, "--keep", "all"], 64),
                 ("check in no ANSI code page", ["check", "--code-page", "437",
                                                 self.path("text")], 64),
                 ("check --json, accepted", ["check", "--json", self.path("text")], 0),
                 ("check --json, refused", ["check", "--json", self.path("refused.txt")], 1),
                 ("status of a folder", ["status", self.folder], 0),
                 ("status --json of a missing folder", ["status", "--json",
                                                        self.path("absent")], 66),
                 ("publish into a missing folder", ["publish", self.path("absent"), "1",
                                                    self.path("text")], 1),
                 ("verify --json of a missing key", ["verify", "--json", self.folder,
                                                     "--public-key", self.path("absent.pem")],
                  66)]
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

    def test_every_command_has_its_own_help(self):
        commands = [name for name, _ in manpage._subcommands(webmoat_feed.parser())]
        self.assertIn("status", commands)
        for command in commands:
            with self.subTest(command):
                helped = self.check(run(sys.executable, FEED_TOOL, command, "--help"))
                self.assertTrue(helped.stdout.startswith(b"usage: webmoat-feed %s "
                                                         % command.encode()), helped.stdout)
                self.assertEqual(helped.stderr, b"")
        # What an operator needs to know sits in the command's own help.
        cases = [("publish", "mkdir -p"), ("publish", "--dry-run"), ("prune", "1 or more"),
                 ("check", "calling thread's code page"), ("check", "default 1252"),
                 ("status", "needs no key"), ("verify", "--json")]
        for command, text in cases:
            with self.subTest(command=command, text=text):
                helped = self.check(run(sys.executable, FEED_TOOL, command, "--help"))
                self.assertIn(text, " ".join(helped.stdout.decode().split()))

    def test_a_missing_folder_is_named_with_how_to_make_it(self):
        missing = self.path("absent")
        for extra in ([], ["--dry-run"]):
            with self.subTest(extra=extra):
                refused = self.feed("publish", missing, "1", self.write("text", TEXT_1), *extra)
                self.assertEqual(refused.returncode, 1)
                self.assertEqual(refused.stderr.decode().splitlines(), [
                    "webmoat-feed: error: %s does not exist: make it first (mkdir -p %s); "
                    "publish never makes the folder it serves, so that a mistyped path starts "
                    "no second feed" % (missing, missing)])
                self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    unittest.main(verbosity=2)
