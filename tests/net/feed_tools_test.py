#!/usr/bin/env python3
"""The feed publisher's tools: webmoat-feed against openssl, bzip2 and bspatch, and
webmoat-feed-server's answers over real HTTP."""

import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.environ.get("WEBMOAT_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FEED_TOOL = os.path.join(REPO, "tools", "webmoat-feed")
FEED_SERVER = os.path.join(REPO, "tools", "webmoat-feed-server")
QUERY_PATH = "/Services/qfd.asmx/GetFile"

TEXT_1 = b"a.example\t2\nb.example\t3\n"
TEXT_2 = b"a.example\t2\nb.example\t4\nc.example/path/\t3\tnote\n"
TEXT_3 = TEXT_2 + b"d.example\t2\n"


def database_text(lines, seed):
    generator = random.Random(seed)
    return b"".join(b"host%d.example/%d\t%d\n" % (generator.randrange(10**6), i,
                                                  generator.choice((2, 3, 4)))
                    for i in range(lines))


def run(*command, env=None, stdin=None):
    return subprocess.run(list(command), input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env)


class Scratch(unittest.TestCase):
    """A scratch folder and a fresh key, in a keys file like the build's."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webmoat-feed-tools-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.key, self.iv = os.urandom(32).hex(), os.urandom(16).hex()
        self.keys_file = self.write("keys.env", ("WEBMOAT_FEED_KEY=%s\nWEBMOAT_FEED_IV=%s\n"
                                                 "WEBMOAT_DEFAULT_FEED_HOST=feeds.invalid\n"
                                                 % (self.key, self.iv)).encode())

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def feed(self, *args, env=None):
        return run(sys.executable, FEED_TOOL, "--keys", self.keys_file, *args, env=env)

    def check(self, completed):
        self.assertEqual(completed.returncode, 0, completed.stderr.decode(errors="replace"))
        return completed

    def openssl_decrypt(self, name):
        completed = self.check(run("openssl", "enc", "-d", "-aes-256-cbc", "-K", self.key,
                                   "-iv", self.iv, "-in", self.path(name)))
        return completed.stdout

    def bspatch(self, old_text, raw_patch):
        old = self.write("bspatch.old", old_text)
        patch = self.write("bspatch.diff", raw_patch)
        new = self.path("bspatch.new")
        self.check(run("bspatch", old, new, patch))
        return self.read("bspatch.new")


class FeedToolTest(Scratch):
    def test_pack_and_unpack_round_trip(self):
        texts = {"empty": b"", "small": TEXT_1, "every byte": bytes(range(256)) * 3,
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

    def test_patch_decrypts_with_openssl_and_applies_with_bspatch(self):
        old, new = database_text(3000, 4), database_text(3000, 4) + TEXT_2
        self.check(self.feed("patch", self.write("old", old), self.write("new", new),
                             self.path("patch")))
        raw = self.openssl_decrypt("patch")
        self.assertEqual(raw[:8], b"BSDIFF40")
        self.assertEqual(self.bspatch(old, raw), new)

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

    def test_help_names_every_command(self):
        completed = self.check(run(sys.executable, FEED_TOOL, "--help"))
        for command in (b"pack", b"unpack", b"patch", b"publish", b"WEBMOAT_FEED_KEY"):
            self.assertIn(command, completed.stdout)


class PublishTest(Scratch):
    def setUp(self):
        super().setUp()
        self.store = self.path("store")
        os.mkdir(self.store)

    def publish(self, version, text, *extra):
        return self.feed("publish", self.store, version, self.write("text-" + version, text),
                         *extra)

    def stored(self, *parts):
        with open(os.path.join(self.store, *parts), "rb") as f:
            return f.read()

    def test_each_version_gets_a_patch_from_the_one_before(self):
        for version, text in (("1", TEXT_1), ("2", TEXT_2), ("3", TEXT_3)):
            self.check(self.publish(version, text))
        self.assertEqual(self.stored("latest"), b"3\n")
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "patches"))),
                         ["1-to-2.update", "2-to-3.update"])
        self.check(self.feed("unpack", os.path.join(self.store, "feeds", "2.db"), self.path("2")))
        self.assertEqual(self.read("2"), TEXT_2)
        self.write("patch", self.stored("patches", "2-to-3.update"))
        self.assertEqual(self.bspatch(TEXT_2, self.openssl_decrypt("patch")), TEXT_3)

    def test_patch_sources_can_be_chosen(self):
        self.check(self.publish("1", TEXT_1))
        self.check(self.publish("2", TEXT_2, "--no-patch"))
        self.check(self.publish("3", TEXT_3, "--patch-from", "1"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "patches"))),
                         ["1-to-3.update", "2-to-3.update"])

    def test_refusals(self):
        self.check(self.publish("1", TEXT_1))
        cases = [
            ("same version again", ["1"], "version 1 is already published"),
            ("path in the version", ["../1"], "is not a version"),
            ("empty version", [""], "is not a version"),
            ("patch from an unknown version", ["2", "--patch-from", "7"],
             "version 7 is not published"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                completed = self.feed("publish", self.store, args[0], self.path("text-1"),
                                      *args[1:])
                self.assertNotEqual(completed.returncode, 0)
                self.assertIn(message, completed.stderr.decode())
                self.assertEqual(self.stored("latest"), b"1\n")
        self.assertEqual(os.listdir(os.path.join(self.store, "feeds")), ["1.db"])


class FeedServer:
    """One webmoat-feed-server process on a free port."""

    def __init__(self, store, log_path, *extra):
        self.log_path = log_path
        port_file = log_path + ".port"
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, FEED_SERVER, store, "--port", "0", "--port-file", port_file, *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the feed server did not start: " + self.log_text())
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, number=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(number)
        code = self.process.wait(10)
        self.log.close()
        return code


class FeedServerTest(Scratch):
    def setUp(self):
        super().setUp()
        self.store = self.path("store")
        os.mkdir(self.store)
        for version, text in (("1", TEXT_1), ("2", TEXT_2)):
            self.check(self.feed("publish", self.store, version,
                                 self.write("text-" + version, text)))
        self.server = FeedServer(self.store, self.path("server.log"), "--interval", "6")
        self.addCleanup(self.server.stop)
        self.base = "http://127.0.0.1:%d" % self.server.port

    def exchange(self, method, path, headers=(), connection=None):
        own = connection is None
        connection = connection or http.client.HTTPConnection("127.0.0.1", self.server.port,
                                                              timeout=10)
        try:
            connection.request(method, path, body=b"" if method == "POST" else None,
                               headers=dict(headers))
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            if own:
                connection.close()

    def query(self, version=None, patches=True, fmt="1"):
        headers = {}
        if fmt is not None:
            headers["X-QORA-Webmoat-Format"] = fmt
        if patches:
            headers["X-QORA-Webmoat-Supports-Patches"] = "Yes"
        if version is not None:
            headers["X-QORA-Webmoat-Version"] = version
        return self.exchange("POST", QUERY_PATH, headers)

    def test_query_answers(self):
        cases = [
            ("nothing installed", None, True, 302, "/feeds/2.db", False),
            ("previous version", "1", True, 302, "/patches/1-to-2.update", True),
            ("previous version, no patches", "1", False, 302, "/feeds/2.db", False),
            ("version without a patch", "0.5", True, 302, "/feeds/2.db", False),
            ("version that is no file name", "../1", True, 302, "/feeds/2.db", False),
            ("latest version", "2", True, 200, None, False),
        ]
        for name, version, patches, status, download, incremental in cases:
            with self.subTest(name):
                code, headers, body = self.query(version, patches)
                self.assertEqual(code, status)
                self.assertEqual(body, b"")
                self.assertEqual(headers.get("X-QORA-Webmoat-Interval"), "6")
                self.assertEqual("X-QORA-Webmoat-Incremental" in headers, incremental)
                if status == 302:
                    self.assertEqual(headers.get("Location"), self.base + download)
                    self.assertEqual(headers.get("X-QORA-Webmoat-Version"), "2")
                else:
                    self.assertNotIn("Location", headers)

    def test_query_needs_the_format(self):
        for name, fmt in (("missing", None), ("unknown", "2")):
            with self.subTest(name):
                code, headers, _ = self.query(fmt=fmt)
                self.assertEqual(code, 400)
                self.assertNotIn("Location", headers)

    def test_any_path_takes_the_query(self):
        code, headers, _ = self.exchange("POST", "/other?x=1", {"X-QORA-Webmoat-Format": "1"})
        self.assertEqual(code, 302)
        self.assertEqual(headers["Location"], self.base + "/feeds/2.db")

    def test_downloads_are_the_published_files(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        self.addCleanup(connection.close)
        for path in ("/feeds/1.db", "/feeds/2.db", "/patches/1-to-2.update"):
            with self.subTest(path):
                code, headers, body = self.exchange("GET", path, connection=connection)
                self.assertEqual(code, 200)
                with open(os.path.join(self.store, *path.strip("/").split("/")), "rb") as f:
                    self.assertEqual(body, f.read())
                self.assertEqual(headers["Content-Length"], str(len(body)))
        for path in ("/feeds/3.db", "/feeds/../latest", "/latest", "/feeds/%2e%2e/latest",
                     "/patches/2-to-1.update", "/"):
            with self.subTest(path):
                code, _, _ = self.exchange("GET", path, connection=connection)
                self.assertEqual(code, 404)

    def test_a_new_version_is_offered_at_once(self):
        self.check(self.feed("publish", self.store, "3", self.write("text-3", TEXT_3)))
        code, headers, _ = self.query("2")
        self.assertEqual(code, 302)
        self.assertEqual(headers["Location"], self.base + "/patches/2-to-3.update")
        self.assertEqual(headers["X-QORA-Webmoat-Version"], "3")
        code, headers, raw = self.exchange("GET", "/patches/2-to-3.update")
        self.write("patch", raw)
        self.assertEqual(self.bspatch(TEXT_2, self.openssl_decrypt("patch")), TEXT_3)

    def test_logs_one_line_per_request_and_stops_on_sigterm(self):
        self.query()
        self.query("1")
        self.exchange("GET", "/feeds/2.db")
        self.exchange("GET", "/nothing")
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)
        lines = self.server.log_text().splitlines()
        requests = [line for line in lines if '"' in line]
        self.assertEqual(len(requests), 4, lines)
        self.assertIn('"POST /Services/qfd.asmx/GetFile HTTP/1.1" 302', requests[0])
        self.assertIn('"GET /nothing HTTP/1.1" 404', requests[3])
        self.assertEqual(lines[-1], "webmoat-feed-server: stopped")

    def test_stops_on_sigint(self):
        self.assertEqual(self.server.stop(signal.SIGINT), 0)
        self.assertIn("stopped", self.server.log_text())

    def test_port_in_use(self):
        completed = run(sys.executable, FEED_SERVER, self.store, "--port", str(self.server.port))
        self.assertNotEqual(completed.returncode, 0)
        self.assertIn("cannot listen on 127.0.0.1:%d: Address already in use" % self.server.port,
                      completed.stderr.decode())


class FeedServerStartTest(Scratch):
    def test_bad_starts(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = [
                ("missing directory", [self.path("absent")], "is not a directory"),
                ("port in use", [self.folder, "--port", str(port)], "Address already in use"),
                ("port out of range", [self.folder, "--port", "70000"], "--port must be"),
            ]
            for name, args, message in cases:
                with self.subTest(name):
                    completed = run(sys.executable, FEED_SERVER, *args)
                    self.assertNotEqual(completed.returncode, 0)
                    self.assertIn(message, completed.stderr.decode())

    def test_nothing_published_yet(self):
        server = FeedServer(self.folder, self.path("server.log"))
        self.addCleanup(server.stop)
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        connection.request("POST", QUERY_PATH, body=b"", headers={"X-QORA-Webmoat-Format": "1"})
        self.assertEqual(connection.getresponse().status, 503)
        connection.close()

    def test_help_describes_the_layout_and_the_protocol(self):
        completed = self.check(run(sys.executable, FEED_SERVER, "--help"))
        for text in (b"DIR/latest", b"DIR/feeds/V.db", b"DIR/patches/A-to-B.update",
                     b"X-QORA-Webmoat-Incremental", b"--port-file"):
            self.assertIn(text, completed.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
