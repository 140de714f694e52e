#!/usr/bin/env python3
"""Progress of a long step (feedlib/progress.py) on a terminal and in a log, on a clock
of the test's own: a cron job's log gets a line every few seconds, never a redraw."""

import io
import os
import sys
import unittest

from support import REPO

sys.path.insert(0, os.path.join(REPO, "tools"))
from feedlib.progress import Progress  # noqa: E402


class Stream(io.StringIO):
    def __init__(self, terminal):
        super().__init__()
        self.terminal = terminal

    def isatty(self):
        return self.terminal


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class ProgressTest(unittest.TestCase):
    def run_step(self, terminal, seconds, step=0.5):
        """The output of a step of that many seconds, updated every step seconds."""
        stream, clock = Stream(terminal), Clock()
        with Progress("pack 2", stream, clock) as progress:
            elapsed = 0.0
            while elapsed < seconds:
                clock.now += step
                elapsed += step
                progress.update(elapsed, seconds)
        return stream.getvalue()

    def test_a_log_gets_a_line_every_few_seconds_and_a_terminal_a_redrawn_one(self):
        cases = [
            ("short, in a log", False, 0.5, ""),
            ("short, on a terminal", True, 0.5, ""),
            ("under the interval, in a log", False, 4.5, ""),
            ("long, in a log", False, 12.0, "webmoat-feed: pack 2 41%\n"
                                             "webmoat-feed: pack 2 83%\n"
                                             "webmoat-feed: pack 2 done in 12.0 s\n"),
        ]
        for name, terminal, seconds, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_step(terminal, seconds), expected)
        drawn = self.run_step(True, 3.0)
        self.assertTrue(drawn.startswith("\rwebmoat-feed: pack 2  33% \r"), drawn)
        self.assertTrue(drawn.endswith("\rwebmoat-feed: pack 2 done in 3.0 s\n"), drawn)
        self.assertEqual(drawn.count("\n"), 1)

    def test_a_failed_step_ends_its_terminal_line_and_writes_no_done(self):
        for terminal, expected_end in ((True, " \n"), (False, "%\n")):
            with self.subTest(terminal=terminal):
                stream, clock = Stream(terminal), Clock()
                with self.assertRaises(KeyError):
                    with Progress("check", stream, clock) as progress:
                        clock.now += 6
                        progress.update(1, 2)
                        raise KeyError("stopped")
                self.assertTrue(stream.getvalue().endswith(expected_end), stream.getvalue())
                self.assertNotIn("done", stream.getvalue())


if __name__ == "__main__":
    unittest.main(verbosity=2)
