"""What the publisher's tests share: a scratch folder with a fresh key, the tools run
as processes, small database texts, a reference server on a free port, and the feed
protocol's cases that every server must answer alike."""

import base64
import http.client
import os
import random
import shutil
import signal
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

sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import nginx_server  # noqa: E402,F401  (for test_nginx: the server the nginx tests share)

TEXT_1 = b"a.example\t2\nb.example\t3\n"
TEXT_2 = b"a.example\t2\nb.example\t4\nc.example/path/\t3\tnote\n"
TEXT_3 = TEXT_2 + b"d.example\t2\n"


def database_text(lines, seed):
    generator = random.Random(seed)
    return b"".join(b"host%d.example/%d\t%d\n" % (generator.randrange(10**6), i,
                                                  generator.choice((2, 3, 4)))
                    for i in range(lines))


# Runs webmoat-feed and kills it with SIGKILL right after its Nth rename (argv[1]).
KILL_AFTER_RENAME = """
import os, runpy, signal, sys
after, real, count = int(sys.argv.pop(1)), os.replace, [0]
def replace(*args, **kwargs):
    real(*args, **kwargs)
    count[0] += 1
    if count[0] == after:
        os.kill(os.getpid(), signal.SIGKILL)
os.replace = replace
sys.argv[0] = sys.argv[1]
del sys.argv[1]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run(*command, env=None, stdin=None, cwd=None):
    return subprocess.run(list(command), input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=cwd)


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

    def feed(self, *args, env=None, stdin=None):
        return run(sys.executable, FEED_TOOL, "--keys", self.keys_file, *args, env=env,
                   stdin=stdin, cwd=self.folder)

    def check(self, completed):
        self.assertEqual(completed.returncode, 0, completed.stderr.decode(errors="replace"))
        return completed

    def openssl_decrypt_bytes(self, data):
        return self.check(run("openssl", "enc", "-d", "-aes-256-cbc", "-K", self.key, "-iv",
                              self.iv, stdin=data)).stdout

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


class ProtocolCases:
    """The feed protocol as a client sees it, from any server of a store of versions 1
    and 2 with the patch 1-to-2 and an interval of 6 hours. A subclass starts the server
    (setting self.port) and makes it serve a newly published version (serve_new)."""

    def setUp(self):
        super().setUp()
        self.store = self.path("store")
        os.mkdir(self.store)
        for version, text in (("1", TEXT_1), ("2", TEXT_2)):
            self.check(self.feed("publish", self.store, version,
                                 self.write("text-" + version, text)))
        self.start_server()
        self.base = ""  # no --base-url: Location is the path

    def stored_file(self, *parts):
        with open(os.path.join(self.store, *parts), "rb") as f:
            return f.read()

    def exchange(self, method, path, headers=(), connection=None):
        own = connection is None
        connection = connection or http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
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
                if status == 200:
                    self.assertEqual(body, b"")
                self.assertEqual(headers.get("X-QORA-Webmoat-Interval"), "6")
                self.assertEqual("X-QORA-Webmoat-Incremental" in headers, incremental)
                if status == 302:
                    self.assertEqual(headers.get("Location"), self.base + download)
                    self.assertEqual(headers.get("X-QORA-Webmoat-Version"), "2")
                    self.assertEqual(base64.b64decode(headers["X-QORA-Webmoat-Signature"]),
                                     self.stored_file("feeds", "2.statement"))
                else:
                    self.assertNotIn("Location", headers)
                    self.assertNotIn("X-QORA-Webmoat-Signature", headers)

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
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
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

    def test_location_never_comes_from_the_host_header(self):
        code, headers, _ = self.exchange("POST", QUERY_PATH, {
            "Host": "evil.example", "X-QORA-Webmoat-Format": "1",
            "X-QORA-Webmoat-Supports-Patches": "Yes", "X-QORA-Webmoat-Version": "1"})
        self.assertEqual(code, 302)
        self.assertEqual(headers["Location"], self.base + "/patches/1-to-2.update")

    def test_no_symbolic_link_is_followed(self):
        secret = self.write("secret", b"not for clients\n")
        os.symlink(secret, os.path.join(self.store, "feeds", "passwd.db"))
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        os.symlink(secret, os.path.join(elsewhere, "1-to-9.update"))
        os.rename(os.path.join(self.store, "patches"), os.path.join(self.store, "real-patches"))
        os.symlink(elsewhere, os.path.join(self.store, "patches"))
        for path in ("/feeds/passwd.db", "/patches/1-to-9.update"):
            with self.subTest(path):
                code, _, body = self.exchange("GET", path)
                self.assertIn(code, (403, 404))
                self.assertNotIn(b"not for clients", body)
        self.assertEqual(self.exchange("GET", "/feeds/2.db")[0], 200)

    def test_a_new_version_is_offered_once_served(self):
        self.check(self.feed("publish", self.store, "3", self.write("text-3", TEXT_3)))
        self.serve_new()
        code, headers, _ = self.query("2")
        self.assertEqual(code, 302)
        self.assertEqual(headers["Location"], self.base + "/patches/2-to-3.update")
        self.assertEqual(headers["X-QORA-Webmoat-Version"], "3")
        code, headers, raw = self.exchange("GET", "/patches/2-to-3.update")
        self.write("patch", raw)
        self.assertEqual(self.bspatch(TEXT_2, self.openssl_decrypt("patch")), TEXT_3)
