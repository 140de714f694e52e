#!/usr/bin/env python3
"""The feed publisher's tools: webmoat-feed against openssl, bzip2 and bspatch, and
webmoat-feed-server's answers over real HTTP."""

import base64
import concurrent.futures
import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import socket
import ssl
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
CASES = os.path.join(REPO, "tests", "classify", "database_text_cases.txt")

sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feedlib import grammar  # noqa: E402
import nginx_server  # noqa: E402

TEXT_1 = b"a.example\t2\nb.example\t3\n"
TEXT_2 = b"a.example\t2\nb.example\t4\nc.example/path/\t3\tnote\n"
TEXT_3 = TEXT_2 + b"d.example\t2\n"


def database_text(lines, seed):
    generator = random.Random(seed)
    return b"".join(b"host%d.example/%d\t%d\n" % (generator.randrange(10**6), i,
                                                  generator.choice((2, 3, 4)))
                    for i in range(lines))


def unescape(field):
    """The escapes of the case table: \\t \\r \\n \\0 \\\\ and \\xHH."""
    out, i = bytearray(), 0
    while i < len(field):
        if field[i] != "\\" or i + 1 == len(field):
            out += field[i].encode("latin-1")
            i += 1
        elif field[i + 1] == "x":
            out.append(int(field[i + 2:i + 4], 16))
            i += 4
        else:
            out += {"t": b"\t", "r": b"\r", "n": b"\n", "0": b"\0"}.get(
                field[i + 1], field[i + 1].encode("latin-1"))
            i += 2
    return bytes(out)


def grammar_cases():
    """(table line number, line, accepted (key, verdict) or None, finding) per case."""
    with open(CASES, encoding="utf-8") as f:
        for number, row in enumerate(f.read().split("\n"), 1):
            if row and not row.startswith("#"):
                line, verdict, key, finding = row.split("\t")
                accepted = None if verdict == "-" else (unescape(key), int(verdict))
                yield number, unescape(line), accepted, finding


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


class FeedToolTest(Scratch):
    def test_pack_and_unpack_round_trip(self):
        texts = {"small": TEXT_1, "every byte": bytes(range(256)) * 3 + b"\nz.example\t2",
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

    def test_dash_is_standard_input_and_output_and_no_target_is_replaced(self):
        self.check(self.feed("pack", self.write("text", TEXT_2), self.path("feed")))
        piped = self.check(self.feed("unpack", self.path("feed"), "-"))
        self.assertEqual(piped.stdout, TEXT_2)
        self.assertFalse(os.path.exists(self.path("-")))
        self.assertEqual(self.check(self.feed("unpack", "-", "-", stdin=self.read("feed"))).stdout,
                         TEXT_2)
        packed = self.check(self.feed("pack", "-", "-", stdin=TEXT_2)).stdout
        self.assertEqual(self.check(run("bzip2", "-dc", stdin=self.openssl_decrypt_bytes(packed)))
                         .stdout, TEXT_2)
        self.assertIn(b"3 lines, 3 entries", self.check(self.feed("check", "-", stdin=TEXT_2)).stdout)
        # /dev/stdout (a link to a pipe here) is written into and stays a link.
        through = self.check(self.feed("unpack", self.path("feed"), "/dev/stdout"))
        self.assertEqual(through.stdout, TEXT_2)
        self.assertTrue(os.path.islink("/dev/stdout"))
        # A link to a regular file keeps its place; its target gets the text.
        self.write("target", b"old")
        os.symlink(self.path("target"), self.path("link"))
        self.check(self.feed("unpack", self.path("feed"), self.path("link")))
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(self.read("target"), TEXT_2)
        # A pipe is written into.
        os.mkfifo(self.path("fifo"))
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            reader = pool.submit(self.read, "fifo")
            self.check(self.feed("unpack", self.path("feed"), self.path("fifo")))
            self.assertEqual(reader.result(timeout=30), TEXT_2)
        self.assertFalse(os.path.isfile(self.path("fifo")))
        folder = self.feed("unpack", self.path("feed"), self.folder)
        self.assertEqual(folder.returncode, 1)
        self.assertIn(b"it is a folder", folder.stderr)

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


# The publisher's trial text: a byte-order mark, lines without a TAB, verdicts 1, 02 and
# "2 # note", blanks around keys, an upper-case host, a scheme in a key, CSV, an IDN
# key, a comment, a duplicate; 17 lines, of which the library keeps 7 keys usable.
TRIAL_TEXT = (b"\xef\xbb\xbfa.example\t2\n"
              b"b.example\t3\n"
              b"c.example 4\n"
              b"d.example\t1\n"
              b"e.example\t02\n"
              b"f.example\t2 # note\n"
              b" g.example\t2\n"
              b"h.example \t3\n"
              b"Upper.Example\t4\n"
              b"http://i.example/\t4\n"
              b"j.example,2\n"
              b"b\xc3\xbccher.example\t2\n"
              b"# comment\n"
              b"k.example/path/\t4\n"
              b"b.example\t4\n"
              b"\n"
              b"l.example\t3\n")


class CheckTest(Scratch):
    def test_the_tool_reads_every_case_of_the_shared_table_as_the_library(self):
        for number, line, accepted, finding in grammar_cases():
            with self.subTest(table_line=number, line=line):
                self.assertEqual(grammar.parse_entry(line), accepted)
                report = grammar.check(line + b"\n")
                kinds = [kind for kind in report.KINDS if report.count(kind)]
                self.assertEqual(kinds or ["ok"], [finding])
                self.assertEqual(report.entry_count(), 0 if accepted is None else 1)

    def test_reports_each_finding_with_its_line_and_a_summary(self):
        completed = self.feed("check", self.write("trial.txt", TRIAL_TEXT))
        self.assertEqual(completed.returncode, 1)  # publish would refuse the byte-order mark
        out = completed.stdout.decode()
        path = self.path("trial.txt")
        for number, kind in ((1, "byte-order mark"), (3, "skipped"), (4, "skipped"),
                             (5, "skipped"), (6, "skipped"), (7, "unreachable"),
                             (8, "unreachable"), (9, "unreachable"), (10, "unreachable"),
                             (11, "skipped"), (12, "unreachable"), (13, "skipped"),
                             (15, "duplicate"), (16, "skipped")):
            self.assertIn("%s:%d: %s: " % (path, number, kind), out)
        self.assertIn('"b.example" is also on line 2; the last one wins: verdict 4 from line 15',
                      out)
        self.assertIn("17 lines, 9 entries (verdict 2: 3, 3: 2, 4: 4); 1 byte-order mark, "
                      "7 skipped, 1 duplicate, 5 unreachable", out)
        numbers = [int(line.split(":")[1]) for line in out.splitlines() if line.startswith(path)]
        self.assertEqual(numbers, sorted(numbers))
        self.assertIn("would be refused: the text starts with a byte-order mark", out)

    def test_keys_of_a_host_and_a_slash_are_noted_once(self):
        text = b"example.com/\t4\nother.example/\t2\nexample.com/x/\t3\nplain.example\t2\n"
        out = self.check(self.feed("check", self.write("slash.txt", text))).stdout.decode()
        self.assertEqual(out.count("example.com/"), 1, out)
        self.assertIn('; 2 keys of a host and a "/" (such as "example.com/") match that host and '
                      'its www. only, not its other subdomains', out)
        self.assertNotIn("match that host", self.check(
            self.feed("check", self.write("plain.txt", TEXT_1))).stdout.decode())

    def test_exit_status_and_strict(self):
        clean = self.write("clean.txt", TEXT_2)
        warned = self.write("warned.txt", TEXT_2 + b"no tab here\n")
        cases = [("clean", clean, [], 0), ("clean, strict", clean, ["--strict"], 0),
                 ("warnings", warned, [], 0), ("warnings, strict", warned, ["--strict"], 1)]
        for name, path, extra, code in cases:
            with self.subTest(name):
                completed = self.feed("check", path, *extra)
                self.assertEqual(completed.returncode, code, completed.stdout)
                self.assertIn(b"entries (verdict 2:", completed.stdout)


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

    def patch_counts(self):
        counts = {}
        for name in os.listdir(os.path.join(self.store, "patches")):
            target = name[:-len(".update")].split("-to-")[1]
            counts[target] = counts.get(target, 0) + 1
        return counts

    def assert_every_patch_holds(self):
        """Every patch in the folder turns its source's published text into its
        target's, and no temporary file is left."""
        texts = {}
        for name in os.listdir(os.path.join(self.store, "feeds")):
            if not name.endswith(".db"):
                continue
            self.check(self.feed("unpack", os.path.join(self.store, "feeds", name),
                                 self.path("unpacked")))
            texts[name[:-3]] = self.read("unpacked")
        for name in sorted(os.listdir(os.path.join(self.store, "patches"))):
            old, new = name[:-len(".update")].split("-to-")
            with self.subTest(patch=name):
                self.write("patch", self.stored("patches", name))
                self.assertEqual(self.bspatch(texts[old], self.openssl_decrypt("patch")),
                                 texts[new])
        left = [name for _, folders, names in os.walk(self.store) for name in names + folders
                if "tmp" in name]
        self.assertEqual(left, [])

    def test_a_killed_publish_run_again_with_another_text_remakes_its_patches(self):
        base = [database_text(3000, 20 + i) for i in range(5)]
        for version, text in enumerate(base, 1):
            self.check(self.publish(str(version), text))
        pristine = self.path("pristine")
        shutil.copytree(self.store, pristine)
        first, second = base[4] + b"killed.example\t4\n", base[4] + b"second.example\t2\n"
        # Renames: five patches, the sequence file, the statement, the feed, latest.
        for after in range(1, 9):
            with self.subTest(killed_after_rename=after):
                shutil.rmtree(self.store)
                shutil.copytree(pristine, self.store)
                killed = run(sys.executable, "-c", KILL_AFTER_RENAME, str(after), FEED_TOOL,
                             "--keys", self.keys_file, "publish", self.store, "6",
                             self.write("text-6", first))
                self.assertEqual(killed.returncode, -signal.SIGKILL)
                renamed = [name for name in os.listdir(os.path.join(self.store, "patches"))
                           if name.endswith(".update")]
                self.assertEqual(len(renamed), 10 + min(after, 5))
                if after < 8:
                    again = self.check(self.publish("6", second))
                else:  # the feed is in place: version 6 holds the first text now
                    refused = self.publish("6", second)
                    self.assertIn(b"already published in %s with another text"
                                  % self.store.encode(), refused.stderr)
                    again = self.check(self.publish("6", first))
                self.assertIn(b"published version 6", again.stdout)
                self.assertEqual(self.stored("latest"), b"6\n")
                final = second if after < 8 else first
                self.assertIn(b"\nsha256 %s\n" % hashlib.sha256(final).hexdigest().encode(),
                              self.stored("feeds", "6.statement"))
                self.assertEqual(self.patch_counts()["6"], 5)
                self.assert_every_patch_holds()

    def test_each_version_gets_patches_from_up_to_n_others(self):
        for version in range(1, 9):
            extra = ["--patch-from", "8"] if version > 5 else []
            self.check(self.publish(str(version), TEXT_1 + b"v%d.example\t2\n" % version, *extra))
        self.assertEqual(self.patch_counts(),
                         {"2": 1, "3": 2, "4": 3, "5": 4, "6": 5, "7": 6, "8": 7})

    def test_versions_that_differ_only_in_case_are_one(self):
        self.check(self.publish("V1", TEXT_1))
        for version, text in (("v1", TEXT_2), ("v1", TEXT_1)):
            with self.subTest(text=text):
                refused = self.publish(version, text)
                self.assertEqual(refused.returncode, 1)
                self.assertIn(b"differs from the published version V1 only in case",
                              refused.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "feeds"))),
                         ["V1.db", "V1.statement"])
        self.check(self.publish("V1", TEXT_1))  # the same version again: a no-op

    def test_a_key_other_than_the_folders_is_refused(self):
        self.check(self.publish("1", TEXT_1))
        fingerprint = self.stored("key-check")
        self.assertNotIn(self.key.encode(), fingerprint)
        self.assertNotIn(self.iv.encode(), fingerprint)
        other_iv = os.urandom(16).hex()
        for name, key, iv in (("another key", os.urandom(32).hex(), self.iv),
                              ("another IV", self.key, other_iv)):
            with self.subTest(name):
                refused = run(sys.executable, FEED_TOOL, "--key", key, "--iv", iv, "publish",
                              self.store, "2", self.write("text-2", TEXT_2))
                self.assertEqual(refused.returncode, 1)
                self.assertIn(b"the feed key or IV is not the one the feeds in", refused.stderr)
        # A folder published before the check was kept: its latest feed decides.
        os.unlink(os.path.join(self.store, "key-check"))
        refused = run(sys.executable, FEED_TOOL, "--key", self.key, "--iv", other_iv, "publish",
                      self.store, "2", self.path("text-2"))
        self.assertIn(b"feeds/1.db does not decode with it", refused.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "feeds"))),
                         ["1.db", "1.statement"])
        self.check(self.publish("2", TEXT_2))
        self.assertEqual(self.stored("key-check"), fingerprint)

    def test_only_its_own_temporary_files_are_removed(self):
        planted = ["other/.tmp-precious/notes.txt", "www/.tmp-site.conf", ".tmp-mine",
                   "feeds/.tmp-x", "patches/.webmoat-feed-tmp-1-abc/inside/keep",
                   "other/.webmoat-feed-tmp-99999999-abc"]
        for name in planted:
            os.makedirs(os.path.dirname(os.path.join(self.store, name)), exist_ok=True)
            with open(os.path.join(self.store, name), "w") as f:
                f.write("mine")
        # What a killed run of this tool left (its process is gone): removed.
        leftovers = ["feeds/.webmoat-feed-tmp-99999999-abcd", ".webmoat-feed-tmp-99999999-s/old"]
        for name in leftovers:
            os.makedirs(os.path.dirname(os.path.join(self.store, name)), exist_ok=True)
            with open(os.path.join(self.store, name), "w") as f:
                f.write("left")
        self.check(self.publish("1", TEXT_1))
        for name in planted:
            self.assertTrue(os.path.exists(os.path.join(self.store, name)), name)
        for name in leftovers:
            self.assertFalse(os.path.exists(os.path.join(self.store, name)), name)
        self.assertFalse(os.path.exists(os.path.join(self.store, ".webmoat-feed-tmp-99999999-s")))

    def test_a_stray_file_in_feeds_is_named_and_skipped(self):
        self.check(self.publish("1", TEXT_1))
        with open(os.path.join(self.store, "feeds", "notes.db"), "wb") as f:
            f.write(b"not a feed at all\n")
        published = self.check(self.publish("2", TEXT_2))
        self.assertIn(b"warning: no patch from notes.db: ", published.stderr)
        self.assertIn(os.path.join(self.store, "feeds", "notes.db").encode(), published.stderr)
        self.assertEqual(self.stored("latest"), b"2\n")
        self.assertEqual(os.listdir(os.path.join(self.store, "patches")), ["1-to-2.update"])

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
    def test_a_full_disk_is_one_line_and_status_1(self):
        disk = self.path("disk")
        os.mkdir(disk)
        if run("mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(run, "umount", disk)
        self.store = os.path.join(disk, "store")
        os.mkdir(self.store)
        self.check(self.publish("1", TEXT_1))
        full = self.feed("publish", self.store, "2",
                         self.write("text-2", database_text(30000, 30)))
        error = full.stderr.decode()
        self.assertEqual(full.returncode, 1, error)
        self.assertNotIn("Traceback", error)
        self.assertEqual(error.splitlines()[1:], ["webmoat-feed: error: No space left on device"])
        self.assertEqual(self.stored("latest"), b"1\n")
        self.assertEqual(sorted(os.listdir(self.store)),
                         [".lock", "feeds", "key-check", "latest", "patches", "sequence"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "feeds"))),
                         ["1.db", "1.statement"])

    def test_each_version_gets_a_patch_from_the_one_before(self):
        for version, text in (("1", TEXT_1), ("2", TEXT_2), ("3", TEXT_3)):
            self.check(self.publish(version, text))
        self.assertEqual(self.stored("latest"), b"3\n")
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "patches"))),
                         ["1-to-2.update", "1-to-3.update", "2-to-3.update"])
        self.check(self.feed("unpack", os.path.join(self.store, "feeds", "2.db"), self.path("2")))
        self.assertEqual(self.read("2"), TEXT_2)
        self.write("patch", self.stored("patches", "2-to-3.update"))
        self.assertEqual(self.bspatch(TEXT_2, self.openssl_decrypt("patch")), TEXT_3)

    def test_patches_come_from_the_recent_versions(self):
        texts = [database_text(200, 9) + b"v%d.example\t2\n" % i for i in range(5)]
        for version, text in enumerate(texts[:4], 1):
            self.check(self.publish(str(version), text, "--patch-from", "2"))
        self.check(self.publish("5", texts[4], "--patch-from", "3"))
        self.check(self.publish("6", TEXT_3, "--no-patch"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "patches"))),
                         ["1-to-2.update", "1-to-3.update", "2-to-3.update", "2-to-4.update",
                          "2-to-5.update", "3-to-4.update", "3-to-5.update", "4-to-5.update"])
        # Line-diff patches by default, and bspatch turns each into the new text.
        for old, new in ((2, 5), (4, 5)):
            self.write("patch", self.stored("patches", "%d-to-%d.update" % (old, new)))
            self.assertEqual(self.bspatch(texts[old - 1], self.openssl_decrypt("patch")),
                             texts[new - 1])

    def test_publishing_again_is_safe(self):
        self.check(self.publish("1", TEXT_1))
        self.check(self.publish("2", TEXT_2))
        before = {name: self.stored(*name.split("/")) for name in
                  ("latest", "feeds/1.db", "feeds/2.db", "patches/1-to-2.update")}
        same = self.check(self.publish("2", TEXT_2))
        self.assertIn(b"already published", same.stdout)
        self.check(self.publish("1", TEXT_1))  # an older one again: latest stays
        other = self.publish("2", TEXT_3)
        self.assertNotEqual(other.returncode, 0)
        self.assertIn(b"already published in %s with another text" % self.store.encode(),
                      other.stderr)
        lower = self.publish("0", TEXT_1)
        self.assertNotEqual(lower.returncode, 0)
        self.assertIn(b"lower than the latest version 2", lower.stderr)
        after = {name: self.stored(*name.split("/")) for name in before}
        self.assertEqual(after, before)
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "feeds"))),
                         ["1.db", "1.statement", "2.db", "2.statement"])

        self.check(self.publish("0", TEXT_1, "--allow-downgrade"))
        self.assertEqual(self.stored("latest"), b"0\n")
        self.assertIn("2-to-0.update", os.listdir(os.path.join(self.store, "patches")))

    def test_versions_are_ordered_as_numbers_piece_by_piece(self):
        for version in ("9", "10", "10.1", "10.1a", "10.2", "2026-01-05", "2026-12-22"):
            self.check(self.publish(version, TEXT_1 + version.encode() + b".example\t2\n",
                                    "--no-patch"))
            self.assertEqual(self.stored("latest"), version.encode() + b"\n")
        for lower in ("8", "10.0", "2026-1-4"):
            with self.subTest(lower):
                self.assertNotEqual(self.publish(lower, TEXT_2).returncode, 0)
        self.assertIn(b"9 < 10 < 10.1", self.check(self.feed("publish", "--help")).stdout)

    def test_an_interrupted_publish_leaves_nothing_behind(self):
        self.check(self.publish("1", database_text(300000, 5)))
        text = self.write("text-2", database_text(300000, 6))
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                process = subprocess.Popen([sys.executable, FEED_TOOL, "--keys", self.keys_file,
                                            "publish", self.store, "2", text],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(1.5)  # the check, the diff or the packing is running
                process.send_signal(number)
                _, error = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 128 + number, error)
                self.assertIn(b"temporary files removed", error)
                left = [name for _, _, names in os.walk(self.store) for name in names]
                self.assertEqual(sorted(left), [".lock", "1.db", "1.statement", "key-check",
                                                "latest", "sequence"])
        self.check(self.publish("2", database_text(300000, 6)))
        self.assertEqual(self.stored("latest"), b"2\n")

    def test_prune_keeps_the_highest_versions(self):
        for version in ("1", "2", "3", "4"):
            self.check(self.publish(version, TEXT_1 + b"v%s.example\t2\n" % version.encode()))
        self.check(self.feed("prune", self.store, "--keep", "2"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "feeds"))),
                         ["3.db", "3.statement", "4.db", "4.statement"])
        self.assertEqual(os.listdir(os.path.join(self.store, "patches")), ["3-to-4.update"])
        self.assertEqual(self.stored("latest"), b"4\n")

    def test_refusals(self):
        self.check(self.publish("1", TEXT_1))
        bad_texts = {"empty": (b"", "the text is empty"),
                     "nothing acceptable": (b"a.example 2\nb.example\t1\n",
                                            "no line of the text is an entry"),
                     "byte-order mark": (b"\xef\xbb\xbf" + TEXT_1, "byte-order mark")}
        for name, (text, message) in bad_texts.items():
            with self.subTest(name):
                completed = self.publish("2", text)
                self.assertNotEqual(completed.returncode, 0)
                self.assertIn(message, completed.stderr.decode())
                packed = self.feed("pack", self.path("text-2"), self.path("feed"))
                self.assertNotEqual(packed.returncode, 0)
                self.assertFalse(os.path.exists(self.path("feed")))
        warned = self.publish("2", TEXT_2 + b"no tab\n", "--strict")
        self.assertIn(b"1 findings with --strict", warned.stderr)
        cases = [
            ("path in the version", ["../1"], "is not a version"),
            ("empty version", [""], "is not a version"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                completed = self.feed("publish", self.store, args[0], self.path("text-1"),
                                      *args[1:])
                self.assertNotEqual(completed.returncode, 0)
                self.assertIn(message, completed.stderr.decode())
        self.assertEqual(self.stored("latest"), b"1\n")
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "feeds"))),
                         ["1.db", "1.statement"])
        self.check(self.publish("2", TEXT_2 + b"no tab\n"))  # a warning only


def der_signature(raw):
    """The DER ECDSA-Sig-Value of a 64-byte r||s, for openssl dgst -verify."""
    def integer(value):
        value = value.lstrip(b"\0") or b"\0"
        if value[0] & 0x80:
            value = b"\0" + value
        return b"\x02" + bytes([len(value)]) + value
    body = integer(raw[:32]) + integer(raw[32:])
    return b"\x30" + bytes([len(body)]) + body


class SigningTest(Scratch):
    def setUp(self):
        super().setUp()
        self.store = self.path("store")
        os.mkdir(self.store)
        self.private, self.public = self.path("signing.pem"), self.path("public.pem")
        self.check(self.feed("keygen", self.private, self.public))

    def publish(self, version, text, *extra):
        return self.feed("publish", self.store, version, self.write("text-" + version, text),
                         *extra)

    def statement(self, version):
        return self.read(os.path.join(self.store, "feeds", version + ".statement"))

    def verify(self, public=None):
        return self.feed("verify", self.store, "--public-key", public or self.public)

    def test_keygen_makes_a_p256_pair_with_the_private_key_for_its_owner_only(self):
        private, public = self.path("k.pem"), self.path("k.pub")
        made = subprocess.run([sys.executable, FEED_TOOL, "keygen", private, public],
                              preexec_fn=lambda: os.umask(0), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.check(made)
        self.assertEqual(os.stat(private).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(public).st_mode & 0o777, 0o644)
        self.assertIn(b"BEGIN PRIVATE KEY", self.read("k.pem"))  # PKCS#8
        described = self.check(run("openssl", "ec", "-pubin", "-in", public, "-text", "-noout"))
        self.assertIn(b"prime256v1", described.stdout + described.stderr)
        derived = self.check(run("openssl", "pkey", "-in", private, "-pubout")).stdout
        self.assertEqual(derived, self.read("k.pub"))
        before = self.read("k.pem")
        again = self.feed("keygen", private, self.path("other.pub"))
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"exists already", again.stderr)
        self.assertEqual(self.read("k.pem"), before)
        self.assertFalse(os.path.exists(self.path("other.pub")))

    def test_publish_writes_statements_that_openssl_verifies(self):
        self.check(self.publish("1", TEXT_1, "--signing-key", self.private))
        self.check(self.publish("2", TEXT_2, "--signing-key", self.private))
        for version, text, sequence in (("1", TEXT_1, 1), ("2", TEXT_2, 2)):
            with self.subTest(version):
                lines = self.statement(version).split(b"\n")
                self.assertEqual(lines[:4], [b"webmoat-statement 1", b"version " + version.encode(),
                                             b"sequence %d" % sequence,
                                             b"sha256 " + hashlib.sha256(text).hexdigest().encode()])
                self.assertTrue(lines[4].startswith(b"signature "))
                self.assertEqual(lines[5:], [b""])
                raw = base64.b64decode(lines[4][len(b"signature "):], validate=True)
                self.assertEqual(len(raw), 64)
                self.write("signed", b"\n".join(lines[:4]) + b"\n")
                self.write("signature.der", der_signature(raw))
                checked = run("openssl", "dgst", "-sha256", "-verify", self.public, "-signature",
                              self.path("signature.der"), self.path("signed"))
                self.assertEqual(checked.stdout, b"Verified OK\n", checked.stderr)
        self.assertEqual(self.read(os.path.join(self.store, "sequence")), b"2\n")
        # Idempotent: the same version and text again keeps its statement.
        before = self.statement("2")
        self.check(self.publish("2", TEXT_2, "--signing-key", self.private))
        self.check(self.publish("2", TEXT_2))
        self.assertEqual(self.statement("2"), before)
        # Without a key the statement is unsigned, and still numbered.
        self.check(self.publish("3", TEXT_3))
        self.assertEqual(self.statement("3").split(b"\n")[3:], [
            b"sha256 " + hashlib.sha256(TEXT_3).hexdigest().encode(), b""])
        self.assertIn(b"sequence 3\n", self.statement("3"))
        # Signed later: the same number, now with a signature.
        self.check(self.publish("3", TEXT_3, "--signing-key", self.private))
        self.assertIn(b"sequence 3\nsha256", self.statement("3"))
        self.assertIn(b"\nsignature ", self.statement("3"))
        self.assertEqual(self.check(self.verify()).returncode, 0)
        self.check(self.feed("prune", self.store, "--keep", "1"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "feeds"))),
                         ["3.db", "3.statement"])

    def test_verify_reports_every_mismatch(self):
        for version, text in (("1", TEXT_1), ("2", TEXT_2), ("3", TEXT_3)):
            self.check(self.publish(version, text, "--signing-key", self.private))
        good = self.check(self.verify())
        self.assertIn(b": 3 versions, 0 findings", good.stdout)
        pristine = self.path("pristine")
        shutil.copytree(self.store, pristine)
        other_private, other_public = self.path("other.pem"), self.path("other.pub")
        self.check(self.feed("keygen", other_private, other_public))
        feeds = os.path.join(self.store, "feeds")

        def feed_of_another_text():
            self.check(self.feed("pack", self.write("forged", TEXT_1 + b"x.example\t2\n"),
                                 os.path.join(feeds, "2.db")))

        def flip_a_bit():
            data = bytearray(self.statement("2"))
            data[40] ^= 1
            self.write(os.path.join(feeds, "2.statement"), bytes(data))

        def sign_with_another_key():
            shutil.rmtree(self.store)
            os.mkdir(self.store)
            for version, text in (("1", TEXT_1), ("2", TEXT_2), ("3", TEXT_3)):
                self.check(self.publish(version, text, "--signing-key", other_private))

        def unsigned():
            data = self.statement("2")
            self.write(os.path.join(feeds, "2.statement"), data[:data.index(b"signature ")])

        def statement_of_another_version():
            shutil.copy(os.path.join(feeds, "3.statement"), os.path.join(feeds, "2.statement"))

        cases = [
            ("a feed of another text", feed_of_another_text,
             ["2.statement: sha256 "]),
            ("a flipped bit", flip_a_bit, ["2.statement: "]),
            ("another key", sign_with_another_key,
             ["%s.statement: the signature does not verify" % v for v in "123"]),
            ("unsigned", unsigned, ["2.statement: not signed"]),
            ("missing", lambda: os.unlink(os.path.join(feeds, "2.statement")),
             ["2.statement: missing"]),
            ("version 3's statement beside version 2", statement_of_another_version,
             ["2.statement: names version 3", "2.statement: sha256",
              "3.statement: sequence 3 is also that of version 2"]),
            ("a statement without its feed", lambda: os.unlink(os.path.join(feeds, "3.db")),
             ["3.statement: no feed"]),
        ]
        for name, spoil, expected in cases:
            with self.subTest(name):
                shutil.rmtree(self.store)
                shutil.copytree(pristine, self.store)
                spoil()
                found = self.verify()
                self.assertEqual(found.returncode, 1, found.stdout)
                lines = found.stdout.decode().splitlines()
                self.assertEqual(len(lines), len(expected) + 1, lines)
                for line, start in zip(lines, expected):
                    self.assertIn(os.path.join(feeds, start), line)
                self.assertIn("%d findings" % len(expected), lines[-1])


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



class ReferenceServerTest(ProtocolCases, Scratch):
    def start_server(self):
        self.server = FeedServer(self.store, self.path("server.log"), "--interval", "6")
        self.addCleanup(self.server.stop)
        self.port = self.server.port

    def serve_new(self):
        pass  # every query reads DIR/latest afresh

    def test_fifty_clients_at_once_get_their_answers(self):
        # A backlog of 5 reset connections here; every client must get its answer.
        def one_client(_):
            code, _, _ = self.query("1")
            return code
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            codes = list(pool.map(one_client, range(1000)))
        self.assertEqual(codes, [302] * 1000)

    def test_a_flood_of_half_open_requests_is_bounded(self):
        for name, extra in (("within the bound", ()), ("past it", ("--max-connections", "64"))):
            with self.subTest(name):
                server = FeedServer(self.store, self.path("flood-%d.log" % len(extra)), *extra)
                flood = []
                try:
                    for _ in range(300):
                        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                        sock.sendall(b"POST / HTTP/1.1\r\nX-QORA-Webmoat-Format: 1\r\n")
                        flood.append(sock)  # a request that never ends
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
                    connection.request("POST", QUERY_PATH, body=b"",
                                       headers={"X-QORA-Webmoat-Format": "1"})
                    self.assertEqual(connection.getresponse().status, 302)  # while all are held
                    connection.close()
                    with open("/proc/%d/status" % server.process.pid) as f:
                        threads = int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))
                    self.assertLessEqual(threads, 16 + 2)
                    # SIGTERM stops it at once, with the connections still open.
                    server.process.send_signal(signal.SIGTERM)
                    self.assertEqual(server.process.wait(2), 0)
                    self.assertNotIn("Traceback", server.log_text())
                finally:
                    for sock in flood:
                        sock.close()
                    server.stop()

    def test_a_request_that_never_ends_is_closed(self):
        server = FeedServer(self.store, self.path("slow.log"), "--request-timeout", "0.5",
                            "--workers", "1")
        self.addCleanup(server.stop)
        slow = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        self.addCleanup(slow.close)
        slow.sendall(b"GET /feeds/2.db HTTP/1.1\r\n")
        self.assertEqual(slow.recv(1), b"")  # closed by the server, not by the time-out here
        # Kept-alive connections go back to the reader: one worker serves two clients.
        first = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        second = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        for connection in (first, second, first, second):
            connection.request("GET", "/feeds/1.db")
            response = connection.getresponse()
            self.assertEqual((response.status, response.read()), (200, self.stored_file("feeds", "1.db")))
        first.close()
        second.close()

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
        completed = run(sys.executable, FEED_SERVER, self.store, "--port", str(self.port))
        self.assertNotEqual(completed.returncode, 0)
        self.assertIn("cannot listen on 127.0.0.1:%d: Address already in use" % self.port,
                      completed.stderr.decode())


@unittest.skipUnless(nginx_server.available(), "nginx is not installed (scripts/setup.sh)")
class NginxTest(ProtocolCases, Scratch):
    """Debian's nginx with the configuration of `webmoat-feed nginx`."""

    def start_server(self):
        self.port = nginx_server.free_port()
        self.include = self.path("webmoat-feed.conf")
        self.make_configuration()
        folder = self.path("nginx")
        os.mkdir(folder)
        self.nginx = nginx_server.Nginx(folder, [self.include])
        self.addCleanup(self.nginx.stop)
        self.nginx.wait_for(self.port)

    def make_configuration(self, *extra):
        self.check(self.feed("nginx", self.store, "--listen", "127.0.0.1:%d" % self.port,
                             "--interval", "6", "--access-log", self.path("access.log"),
                             "--output", self.include, *extra))

    def serve_new(self, *extra):
        self.make_configuration(*extra)
        self.reload()

    def reload(self):
        before = os.path.getsize(self.nginx.error_log())
        self.nginx.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 20
        while b"gracefully shutting down" not in self.read_log(before) and time.monotonic() < deadline:
            time.sleep(0.05)

    def read_log(self, start):
        with open(self.nginx.error_log(), "rb") as f:
            f.seek(start)
            return f.read()

    def test_a_prune_before_the_reload_offers_only_files_that_are_there(self):
        self.check(self.feed("publish", self.store, "3", self.write("text-3", TEXT_3)))
        self.serve_new()
        self.assertEqual(self.query("1")[1]["Location"], "/patches/1-to-3.update")
        # No reload: the configuration still names 1-to-3.update.
        self.check(self.feed("prune", self.store, "--keep", "1"))
        code, headers, _ = self.query("1")
        self.assertEqual((code, headers["Location"], headers["X-QORA-Webmoat-Version"]),
                         (302, "/feeds/3.db", "3"))
        self.assertNotIn("X-QORA-Webmoat-Incremental", headers)
        self.assertEqual(self.exchange("GET", "/feeds/3.db")[0], 200)
        # The feed it names pruned too: try later, never a Location to a missing file.
        self.check(self.feed("publish", self.store, "4", self.write("text-4", TEXT_1)))
        self.check(self.feed("prune", self.store, "--keep", "1"))
        code, headers, _ = self.query("1")
        self.assertEqual(code, 503)
        self.assertNotIn("Location", headers)
        self.assertEqual(self.query("3")[0], 200)
        # publish and prune write the configuration again when given it.
        self.check(self.feed("publish", self.store, "5", self.write("text-5", TEXT_2),
                             "--nginx-config", self.include))
        rewritten = self.check(self.feed("prune", self.store, "--keep", "1", "--nginx-config",
                                         self.include))
        self.assertIn(b"reload nginx", rewritten.stdout)
        with open(self.include) as f:
            config = f.read()
        self.assertIn("/feeds/5.db", config)
        self.assertNotIn("-to-5.update", config)
        self.reload()
        code, headers, _ = self.query("4")
        self.assertEqual((code, headers["Location"]), (302, "/feeds/5.db"))
        self.assertEqual(self.exchange("GET", "/feeds/5.db")[0], 200)

    def test_location_from_the_server_name(self):
        self.serve_new("--server-name", "feeds.example")
        code, headers, _ = self.exchange("POST", QUERY_PATH, {
            "Host": "evil.example", "X-QORA-Webmoat-Format": "1"})
        self.assertEqual(headers["Location"], "http://feeds.example:%d/feeds/2.db" % self.port)

    def test_nothing_published_answers_503(self):
        empty = self.path("empty")
        os.mkdir(empty)
        port = nginx_server.free_port()
        include = self.path("empty.conf")
        self.check(self.feed("nginx", empty, "--listen", "127.0.0.1:%d" % port, "--name", "empty",
                             "--access-log", "off", "--output", include))
        folder = self.path("nginx-empty")
        os.mkdir(folder)
        server = nginx_server.Nginx(folder, [include])
        self.addCleanup(server.stop)
        server.wait_for(port)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("POST", QUERY_PATH, body=b"", headers={"X-QORA-Webmoat-Format": "1"})
        self.assertEqual(connection.getresponse().status, 503)
        connection.close()

    def test_location_base_for_a_cdn(self):
        self.serve_new("--base-url", "https://cdn.example/webmoat/")
        code, headers, _ = self.query("1")
        self.assertEqual(code, 302)
        self.assertEqual(headers["Location"], "https://cdn.example/webmoat/patches/1-to-2.update")

    def test_https_with_a_certificate_made_by_openssl(self):
        certificate, key = self.path("localhost.pem"), self.path("localhost.key")
        self.check(run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", certificate,
                       "-days", "2", "-subj", "/CN=localhost",
                       "-addext", "subjectAltName=DNS:localhost"))
        refused = self.feed("nginx", self.store, "--tls-certificate", certificate, "--tls-key", key,
                            "--base-url", "http://cdn.example/")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"--base-url must be an https:// URL with --tls-certificate", refused.stderr)
        alone = self.feed("nginx", self.store, "--tls-certificate", certificate)
        self.assertIn(b"--tls-certificate and --tls-key go together", alone.stderr)

        port = nginx_server.free_port()
        include = self.path("tls.conf")
        self.check(self.feed("nginx", self.store, "--listen", "127.0.0.1:%d" % port, "--name",
                             "tls", "--server-name", "localhost", "--tls-certificate",
                             certificate, "--tls-key", key, "--access-log", "off",
                             "--output", include))
        folder = self.path("nginx-tls")
        os.mkdir(folder)
        server = nginx_server.Nginx(folder, [include])
        self.addCleanup(server.stop)
        server.wait_for(port)
        trust = ssl.create_default_context(cafile=certificate)
        connection = http.client.HTTPSConnection("localhost", port, timeout=10, context=trust)
        self.addCleanup(connection.close)
        connection.request("POST", QUERY_PATH, body=b"", headers={
            "X-QORA-Webmoat-Format": "1", "X-QORA-Webmoat-Supports-Patches": "Yes",
            "X-QORA-Webmoat-Version": "1"})
        response = connection.getresponse()
        response.read()
        self.assertEqual(response.status, 302)
        self.assertEqual(response.getheader("Location"),
                         "https://localhost:%d/patches/1-to-2.update" % port)
        connection.request("GET", "/patches/1-to-2.update")
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.read(), self.stored_file("patches", "1-to-2.update"))
        # Plain http on the https port gets no feed.
        plain = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.addCleanup(plain.close)
        plain.request("GET", "/feeds/2.db")
        self.assertEqual(plain.getresponse().status, 400)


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
