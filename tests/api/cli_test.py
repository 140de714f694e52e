#!/usr/bin/env python3
"""webmoat-cli as a script sees it: exit statuses, output bytes, JSON lines, streaming.

The cases run in order in a Wine prefix of their own, so that the settings this test
writes (the feed server URL, an installed feed) and the product name that other tests
set for themselves never meet. A usage error must run nothing: those cases point
WEBMOAT_DLL at a file that does not exist, so any attempt to load it would exit 69.

Runs under run_with_test_server.py --publish 1=FEED_TEXT; arguments:
WINE_ENV_SCRIPT CLI_EXE DLL VERSION
"""
import json
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from throwaway_prefix import ThrowawayPrefix  # noqa: E402

WINE_ENV, CLI, DLL, VERSION = sys.argv[1:5]
FEED_SERVER = os.environ["WEBMOAT_FEED_SERVER_URL"]
# The prefix of this test names no product, so the settings live under the default one.
SETTINGS_KEY = "HKCU\\SOFTWARE\\Qora Lumen\\Webmoat\\Url"
MISSING_DLL = "Z:" + os.path.join(os.path.dirname(DLL), "no-such-folder", "webmoat.dll")

# The feed (published as version 1) holds ok.example.com with verdict 3.
MATCHING = [
    ("https://ok.example.com/page", "class 3"),
    ("HTTPS://ok.example.com/", "class 3"),
    ("https://www.ok.example.com/", "class 3"),
    ("https://OK.example.com/", "no entry"),
    ("https://ok.example.com:443/", "no entry"),
    ("https://user:pw@ok.example.com/", "no entry"),
    ("https://ok.example.com./", "no entry"),
    ("https://ok.example.com?q=1", "no entry"),
]


def lines(*texts):
    return "".join(text + "\n" for text in texts).encode()


# name, arguments, standard input, exit status, standard output (bytes: exact; str: a
# pattern), a text that standard error holds, whether the DLL is there to load, and
# optionally a settings value (name, type, data as reg.exe takes them) stored before.
CASES = [
    ("no command", [], None, 64, b"", "usage: webmoat-cli", True),
    ("help", ["--help"], None, 0, r"(?s)^usage: .*Exit status:.*64 ", "", True),
    ("help after a command", ["update", "--help"], None, 0, r"^usage: ", "", True),
    ("version", ["--version"], None, 0,
     r"^webmoat-cli %s\nwebmoat\.dll %s \(.*webmoat\.dll\)\n$" % (re.escape(VERSION), re.escape(VERSION)), "", True),
    ("version without its DLL", ["--version"], None, 69, r"^webmoat-cli ", "no webmoat.dll at", False),
    ("unknown command", ["frobnicate"], None, 64, b"", "unknown command 'frobnicate'", False),
    ("unknown option runs nothing", ["update", "--bogus"], None, 64, b"", "unknown option '--bogus'", False),
    ("option of another command", ["init", "--json"], None, 64, b"", "unknown option '--json'", False),
    ("missing argument", ["set-server"], None, 64, b"", "missing argument", False),
    ("extra argument", ["init", "now"], None, 64, b"", "unexpected argument 'now'", False),
    ("server that is no URL", ["set-server", "not a url"], None, 64, b"", "not an http:// or https:// URL", False),
    ("server of another scheme", ["set-server", "ftp://feeds.example/"], None, 64, b"", "not an http://", False),
    ("server without a host", ["set-server", "http:///x"], None, 64, b"", "not an http://", False),
    ("server with a blank", ["set-server", "http://a b/"], None, 64, b"", "not an http://", False),
    ("interval neither on nor off", ["interval-support", "yes"], None, 64, b"", "on or off", False),
    ("a good command without its DLL", ["init"], None, 69, b"", "cannot load", False),
    ("classify before any feed", ["classify", "ok.example.com"], None, 8,
     b"ok.example.com\tresult 8 (not initialised, or no feed loaded)\n", "init failed: result 4", True),
    ("status before any feed", ["status"], None, 4, r"(?m)^version +\(none installed\)$", "", True),
    ("server that refuses", ["set-server", "http://127.0.0.1:1/Services/qfd.asmx/GetFile"], None, 0, b"", "", True),
    ("update that cannot reach its server", ["update"], None, 2, b"", "update failed: result 2", True),
    ("a failed update names its server", ["update"], None, 2, b"",
     "the feed server: http://127.0.0.1:1/Services/qfd.asmx/GetFile", True),
    ("set-server", ["set-server", FEED_SERVER], None, 0, b"", "", True),
    ("update", ["update"], None, 0, b"installed 1 (full download)\n", "", True),
    ("update when current", ["update"], None, 0, b"current at 1\n", "", True),
    ("interval-support", ["interval-support", "on"], None, 0, b"", "", True),
    ("status", ["status"], None, 0,
     r"(?m)^server +%s$(?s:.*)^version +1$(?s:.*)^lastUpdate +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$"
     r"(?s:.*)^lastConfirmed +\d{4}-(?s:.*)^feed +loaded, \d+ entries$" % re.escape(FEED_SERVER), "", True),
    # The library reads "version" whatever its type; so does status. The later cases
    # run with this value in place.
    ("status with a version that is not REG_SZ", ["status"], None, 0, r"(?m)^version +1$(?s:.*)^feed +loaded", "",
     True, ("version", "REG_BINARY", "31000000")),
    ("classify arguments", ["classify"] + [url for url, _ in MATCHING], None, 0,
     lines(*("%s\t%s" % row for row in MATCHING)), "", True),
    ("classify standard input", ["classify"], lines("ok.example.com", "", "other.example\r"), 0,
     lines("ok.example.com\tclass 3", "other.example\tno entry"), "", True),
    ("UTF-8 in, UTF-8 out", ["classify"], lines("https://bücher.example/", "例え.jp"), 0,
     lines("https://bücher.example/\tno entry", "例え.jp\tno entry"), "", True),
    ("UTF-8 arguments", ["classify", "例え.jp/ü"], None, 0, lines("例え.jp/ü\tno entry"), "", True),
    ("a URL that looks like an option", ["classify", "--", "-x.example"], None, 0,
     lines("-x.example\tno entry"), "", True),
    ("hoverlens", ["hoverlens"], None, 0, b"hoverlens disabled (0)\n", "", True),
    ("a server with a password", ["set-server", "http://user:secret@127.0.0.1:1/x"], None, 0, b"", "", True),
    ("status does not show the password", ["status"], None, 0, r"(?m)^server +http://\*\*\*@127\.0\.0\.1:1/x$", "",
     True),
]


class CliCases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = ThrowawayPrefix(WINE_ENV, "webmoat-cli-prefix-")
        cls.prefix, cls.env = cls.wine.path, cls.wine.env

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def cli_env(self, with_dll=True):
        return dict(self.env, WEBMOAT_DLL="Z:" + DLL if with_dll else MISSING_DLL)

    def run_cli(self, args, stdin=None, with_dll=True):
        return subprocess.run([WINE_ENV, "run", CLI, *args], input=stdin if stdin is not None else b"",
                              capture_output=True, timeout=120, env=self.cli_env(with_dll))

    def store_setting(self, name, kind, data):
        subprocess.run([WINE_ENV, "run", "reg", "add", SETTINGS_KEY, "/v", name, "/t", kind, "/d", data, "/f"],
                       env=self.env, check=True, capture_output=True, timeout=120)

    def test_cases_in_order(self):
        for name, args, stdin, status, stdout, stderr, with_dll, *value in CASES:
            with self.subTest(name):
                if value:
                    self.store_setting(*value[0])
                done = self.run_cli(args, stdin, with_dll)
                err = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, status, err)
                if isinstance(stdout, bytes):
                    self.assertEqual(done.stdout, stdout)
                else:
                    self.assertRegex(done.stdout.decode("utf-8"), stdout)
                self.assertIn(stderr, err)
        self.json_cases()

    def json_cases(self):
        urls = [url for url, _ in MATCHING] + ['quote"and\\back.example', "例え.jp"]
        done = self.run_cli(["classify", "--json"], lines(*urls))
        self.assertEqual(done.returncode, 0, done.stderr)
        answers = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
        self.assertEqual([a["url"] for a in answers], urls)
        self.assertEqual([a["verdict"] for a in answers], [3, 3, 3, 1, 1, 1, 1, 1, 1, 1])
        self.assertTrue(all(a["result"] == 0 for a in answers))

        done = self.run_cli(["status", "--json"])
        self.assertEqual(done.returncode, 0, done.stderr)
        (line,) = done.stdout.decode("utf-8").splitlines()
        status = json.loads(line)
        self.assertEqual((status["version"], status["init"], status["feedLoaded"]), ("1", 0, True))
        self.assertRegex(status["lastUpdate"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertRegex(status["lastConfirmed"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertGreater(status["entries"], 0)
        self.assertTrue(status["settings"].endswith("\\Webmoat\\Url"))

        done = self.run_cli(["classify", "--json", "ok.example.com"])
        self.assertEqual(json.loads(done.stdout), {"url": "ok.example.com", "result": 0, "verdict": 3})

    def test_classify_answers_each_line_before_the_next_arrives(self):
        # Runs after the cases (unittest sorts by name), so a feed is installed.
        process = subprocess.Popen([WINE_ENV, "run", CLI, "classify"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.cli_env())
        try:
            for url, verdict in MATCHING[:3]:
                process.stdin.write(lines(url))
                process.stdin.flush()
                answer = read_line(process.stdout, 60)
                self.assertEqual(answer, lines("%s\t%s" % (url, verdict)))
            process.stdin.close()
            self.assertEqual(process.wait(60), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()


def read_line(stream, seconds):
    """One line of a pipe, or None when none comes within `seconds`."""
    result = []
    reader = threading.Thread(target=lambda: result.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return result[0] if result else None


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
