#!/usr/bin/env python3
"""A build with WEBMOAT_DIAGNOSTIC_LOG=OFF: every log line compiled out, no log file.

Configures a small build of its own (webmoat.dll and webmoat-cli, nothing else) beside
this one with the same feed key and vector, then, in a Wine prefix of its own, lets the
CLI install the published feed, classify and show the status: each must succeed, and
no "toolbar_log.txt" may appear anywhere in the prefix. The same CLI with this build's
webmoat.dll (log on) then writes one, so that the search is shown to find a log.

Runs under run_with_test_server.py --publish 1=FEED_TEXT; arguments:
SOURCE_DIR BINARY_DIR WINE_ENV_SCRIPT DLL_WITH_LOG
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from throwaway_prefix import ThrowawayPrefix  # noqa: E402

SOURCE, BINARY, WINE_ENV, DLL_WITH_LOG = sys.argv[1:5]
FEED_SERVER = os.environ["WEBMOAT_FEED_SERVER_URL"]
BUILD = os.path.join(BINARY, "diagnostic-log-off")
LOG_NAMES = ("toolbar_log.txt", "toolbar_log.old.txt")


def keys():
    values = {}
    with open(os.environ["WEBMOAT_KEYS_FILE"]) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            values[name] = value
    return values


# The architecture of the build under test, whose DLL the same CLI also loads.
TOOLCHAIN = "x86_64-w64-mingw32.cmake" if os.environ.get("WEBMOAT_ARCH") == "x64" else "i686-w64-mingw32.cmake"


def build():
    """The DLL and the CLI with the log compiled out; the paths of both."""
    k = keys()
    subprocess.run(["cmake", "-S", SOURCE, "-B", BUILD,
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", TOOLCHAIN),
                    "-DWEBMOAT_DIAGNOSTIC_LOG=OFF", "-DWEBMOAT_BUILD_TESTS=OFF", "-DWEBMOAT_BUILD_BENCH=OFF",
                    "-DWEBMOAT_FEED_KEY=" + k["WEBMOAT_FEED_KEY"], "-DWEBMOAT_FEED_IV=" + k["WEBMOAT_FEED_IV"]],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "webmoat", "webmoat-cli",
                    "-j", os.environ.get("WEBMOAT_JOBS", "4")], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "webmoat.dll"), os.path.join(BUILD, "tools", "webmoat-cli", "webmoat-cli.exe")


def logs_in(folder):
    return [os.path.join(top, name) for top, _, names in os.walk(folder) for name in names if name in LOG_NAMES]


class DiagnosticLogOff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dll, cls.cli = build()
        cls.wine = ThrowawayPrefix(WINE_ENV, "webmoat-log-off-prefix-")
        cls.prefix, cls.env = cls.wine.path, cls.wine.env

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def run_cli(self, dll, *args):
        done = subprocess.run([WINE_ENV, "run", self.cli, *args], env=dict(self.env, WEBMOAT_DLL="Z:" + dll),
                              capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def test_no_line_and_no_file(self):
        with open(self.dll, "rb") as f:
            image = f.read()
        # Not even the file's name is left: nothing in this DLL can open the log.
        self.assertFalse("toolbar_log".encode("utf-16-le") in image, "the log's file name is in the DLL")

        self.assertEqual(self.run_cli(self.dll, "set-server", FEED_SERVER)[0], 0)
        self.assertEqual(self.run_cli(self.dll, "update")[0], 0)
        self.assertEqual(self.run_cli(self.dll, "classify", "ok.example.com"), (0, "ok.example.com\tclass 3\n"))
        status, out = self.run_cli(self.dll, "status")
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"(?m)^version +1$")
        self.assertEqual(logs_in(self.prefix), [])

        # The same calls through the DLL with the log: the search finds its file.
        self.assertEqual(self.run_cli(DLL_WITH_LOG, "classify", "ok.example.com")[0], 0)
        self.assertNotEqual(logs_in(self.prefix), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
