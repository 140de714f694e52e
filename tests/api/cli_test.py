#!/usr/bin/env python3
"""webmoat-cli as a script sees it: exit statuses, output bytes, JSON lines, streaming.

The cases run in order in a Wine prefix of their own, so that the settings this test
writes (the feed server URL, an installed feed) and the product name that other tests
set for themselves never meet. A usage error must run nothing: those cases point
WEBMOAT_DLL at a file that does not exist, so any attempt to load it would exit 69.

At a console (a pseudo-terminal, which Wine makes the program's console) the CLI reads
UTF-16 keys and writes through the console, so those cases run there too.

Runs under run_with_test_server.py --publish 1=FEED_TEXT; arguments:
WINE_ENV_SCRIPT CLI_EXE DLL VERSION OTHER_ARCH_CC (the C compiler of the other
architecture, for a DLL that this CLI cannot load)
"""
import fcntl
import json
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from throwaway_prefix import ThrowawayPrefix  # noqa: E402

WINE_ENV, CLI, DLL, VERSION, OTHER_ARCH_CC = sys.argv[1:6]
FEED_SERVER = os.environ["WEBMOAT_FEED_SERVER_URL"]
# The prefix of this test names no product, so the settings live under the default one.
SETTINGS_KEY = "HKCU\\SOFTWARE\\Qora Lumen\\Webmoat\\Url"
MISSING_DLL = "Z:" + os.path.join(os.path.dirname(DLL), "no-such-folder", "webmoat.dll")
# A real DLL of the other architecture, which LoadLibrary refuses with 193.
OTHER_ARCH = "other architecture"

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


# The global help, and one command's help (which names no other command).
GLOBAL_HELP = r"(?s)^usage: .*set-server URL.*Exit status:.*64 "


def command_help(synopsis):
    return r"(?s)^usage: webmoat-cli %s\n(?!.*set-server).*Exit status:\n  0-11 .*64 .*69 " % re.escape(synopsis)


# name, arguments, standard input, exit status, standard output (bytes: exact; str: a
# pattern), a text that standard error holds (str: contained; a compiled pattern: to
# search for), whether the DLL is there to load (True, False or OTHER_ARCH), and
# optionally a settings value (name, type, data as reg.exe takes them) stored before.
CASES = [
    ("no command", [], None, 64, b"", "usage: webmoat-cli", True),
    ("help", ["--help"], None, 0, GLOBAL_HELP, "", True),
    ("help as Windows asks for it", ["/?"], None, 0, GLOBAL_HELP, "", True),
    ("help as a command", ["help"], None, 0, GLOBAL_HELP, "", True),
    ("help of a command", ["help", "classify"], None, 0, command_help("classify [--json] [URL...]"), "", False),
    ("help of an unknown command", ["help", "frobnicate"], None, 64, b"", "help takes one command", False),
    ("help after a command", ["update", "--help"], None, 0, command_help("update [--background]"), "", False),
    ("/? after a command", ["set-server", "/?"], None, 0, command_help("set-server URL"), "", False),
    ("help after an option", ["status", "--json", "-h"], None, 0, command_help("status [--json]"), "", False),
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
    # The system's error and its text, also when standard error is no console.
    ("a good command without its DLL", ["init"], None, 69, b"", re.compile(r"cannot load .* \(error 126: \w"),
     False),
    ("a DLL of the other architecture", ["init"], None, 69, b"", re.compile(r"cannot load .* \(error 193: \w"),
     OTHER_ARCH),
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
    # The library would classify only "a.ex" of the first line.
    ("a line holding a NUL", ["classify", "--json"], lines("a.ex\0ample", "ok.example.com"), 11,
     lines('{"url":"ok.example.com","result":0,"verdict":3}'), "refusing a line that holds a NUL character", True),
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
        cls.other_arch_dll = os.path.join(cls.prefix, "other-arch", "webmoat.dll")
        os.makedirs(os.path.dirname(cls.other_arch_dll))
        source = os.path.join(cls.prefix, "other-arch", "empty.c")
        with open(source, "w") as file:
            file.write("int webmoat_other_architecture;\n")
        subprocess.run([OTHER_ARCH_CC, "-shared", "-o", cls.other_arch_dll, source], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def cli_env(self, with_dll=True):
        dll = {True: "Z:" + DLL, False: MISSING_DLL, OTHER_ARCH: "Z:" + self.other_arch_dll}[with_dll]
        return dict(self.env, WEBMOAT_DLL=dll)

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
                if isinstance(stderr, str):
                    self.assertIn(stderr, err)
                else:
                    self.assertRegex(err, stderr)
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


    # Runs after the cases, so a feed is installed. Keys as a user at a console types
    # them; the answer is what the console shows (a TAB may show as blanks).
    CONSOLE_CASES = [
        ("missing DLL", ["init"], [], 69, r"cannot load .* \(error 126: \w", False),
        ("Ctrl-Z then Enter ends the input", ["classify"], ["ok.example.com\r", "\x1a\r"], 0,
         r"ok\.example\.com\s+class 3", True),
        ("Ctrl-Z ends it before any line", ["classify"], ["\x1a\r"], 0, r"(?s)\A(?!.*(class|result))", True),
        ("help as Windows asks for it", ["/?"], [], 0, r"usage: webmoat-cli COMMAND", True),
    ]

    def test_console(self):
        for name, args, keys, status, shown, with_dll in self.CONSOLE_CASES:
            with self.subTest(name):
                code, screen = run_at_console([WINE_ENV, "run", CLI, *args], keys, self.cli_env(with_dll))
                self.assertEqual(code, status, screen)
                self.assertRegex(screen, shown)


def run_at_console(command, keys, env, seconds=90):
    """Runs `command` on a pseudo-terminal, types `keys` once Wine's console has taken
    the terminal, and returns the exit status (None when it did not end) and what it
    showed. The terminal's own signal keys are switched off first, as a Windows console
    has none: there Ctrl-Z is a character, not a stop."""
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            # Wide enough that no line of the answer wraps.
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    shown = b""
    deadline = time.monotonic() + seconds

    def read_for(wait):
        nonlocal shown
        ready, _, _ = select.select([terminal], [], [], wait)
        if ready:
            try:
                shown += os.read(terminal, 65536)
            except OSError:  # the program has ended and closed the terminal
                return False
        return True

    try:
        if keys:
            # The console puts the terminal into raw mode when it starts reading.
            while termios.tcgetattr(terminal)[3] & termios.ICANON and time.monotonic() < deadline:
                read_for(0.1)
            attributes = termios.tcgetattr(terminal)
            attributes[3] &= ~termios.ISIG
            termios.tcsetattr(terminal, termios.TCSANOW, attributes)
        for key in keys:
            os.write(terminal, key.encode("utf-8"))
            read_for(0.5)
        while time.monotonic() < deadline:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                while read_for(0.2) and select.select([terminal], [], [], 0)[0]:
                    pass
                return os.waitstatus_to_exitcode(status), shown.decode("utf-8", "replace")
            read_for(0.2)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return None, shown.decode("utf-8", "replace")
    finally:
        os.close(terminal)


def read_line(stream, seconds):
    """One line of a pipe, or None when none comes within `seconds`."""
    result = []
    reader = threading.Thread(target=lambda: result.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return result[0] if result else None


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
