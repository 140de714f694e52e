#!/usr/bin/env python3
"""webmoat-feed publish and prune: the folder of published versions."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from support import (FEED_TOOL, KILL_AFTER_RENAME, TEXT_1, TEXT_2, TEXT_3, Scratch,
                     database_text, run)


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


    def tree(self):
        """Every entry of the folder with its bytes (None for a folder) and its time."""
        found = {}
        for folder, folders, names in os.walk(self.store):
            for name in folders + names:
                path = os.path.join(folder, name)
                data = None
                if not os.path.isdir(path):
                    with open(path, "rb") as f:
                        data = f.read()
                found[os.path.relpath(path, self.store)] = (data, os.stat(path).st_mtime_ns)
        return found

    def test_a_dry_run_writes_nothing_and_names_what_publish_then_writes(self):
        private = self.path("signing.pem")
        self.check(self.feed("keygen", private, self.path("public.pem")))
        # (name, version, text, extra, status, what the dry run says besides the files)
        cases = [
            ("the first version", "1", TEXT_1, [], 0, "5 files"),
            ("a second, signed", "2", TEXT_2, ["--signing-key", private], 0, "5 files"),
            ("the same again", "2", TEXT_2, ["--signing-key", private], 0, "nothing to do"),
            ("the same again, other text", "2", TEXT_3, [], 1, "with another text"),
            ("a lower version", "0", TEXT_3, [], 1, "lower than the latest version 2"),
            ("a lower version, allowed", "0", TEXT_3, ["--allow-downgrade"], 0, "6 files"),
            ("a refused text", "3", b"", [], 1, "the text is empty"),
        ]
        for name, version, text, extra, status, said in cases:
            with self.subTest(name):
                before = self.tree()
                dry = self.publish(version, text, "--dry-run", *extra)
                self.assertEqual(dry.returncode, status, dry.stderr)
                self.assertIn(said, (dry.stdout + dry.stderr).decode())
                self.assertEqual(self.tree(), before)
                named = sorted(os.path.relpath(path, self.store) for path in re.findall(
                    r"^webmoat-feed: dry run: would write (\S+): ", dry.stdout.decode(), re.M))
                real = self.publish(version, text, *extra)
                self.assertEqual(real.returncode, status, real.stderr)
                after = self.tree()
                changed = sorted(path for path in after if path != ".lock" and (
                    after[path][0] is not None and after[path] != before.get(path)))
                self.assertEqual(named, changed)

    def test_status_names_the_versions_their_statements_and_the_patches(self):
        empty = self.check(self.feed("status", self.store))
        self.assertEqual(empty.stdout.decode(), "webmoat-feed: status: %s: 0 versions, nothing "
                         "published; 0 patches, 0 bytes\n" % self.store)
        private, public = self.path("signing.pem"), self.path("public.pem")
        self.check(self.feed("keygen", private, public))
        self.check(self.publish("1", TEXT_1))
        self.check(self.publish("2", TEXT_2))
        self.check(self.publish("3", TEXT_3, "--signing-key", private))
        with open(os.path.join(self.store, "feeds", "1.statement"), "wb") as f:
            f.write(b"not a statement\n")
        os.unlink(os.path.join(self.store, "feeds", "2.statement"))
        size = {name: os.path.getsize(os.path.join(self.store, name)) for name in (
            "feeds/1.db", "feeds/2.db", "feeds/3.db", "patches/1-to-2.update",
            "patches/1-to-3.update", "patches/2-to-3.update")}
        shown = self.check(self.feed("status", self.store)).stdout.decode().splitlines()
        patch_bytes = sum(v for k, v in size.items() if k.startswith("patches/"))
        self.assertEqual(shown, [
            "webmoat-feed: status: %s: 3 versions, latest 3 (sequence 3, signed); 3 patches, "
            "%d bytes" % (self.store, patch_bytes),
            "version 1: feed %d bytes, a statement that does not parse (not a statement of "
            "the form 'webmoat-statement 1' (4 or 5 lines))" % size["feeds/1.db"],
            "version 2: feed %d bytes, no statement" % size["feeds/2.db"],
            "version 3: feed %d bytes, sequence 3, signed" % size["feeds/3.db"],
            "patch 1-to-2: %d bytes" % size["patches/1-to-2.update"],
            "patch 1-to-3: %d bytes" % size["patches/1-to-3.update"],
            "patch 2-to-3: %d bytes" % size["patches/2-to-3.update"]])
        found = json.loads(self.check(self.feed("status", "--json", self.store)).stdout)
        self.assertEqual((found["latest"], found["latest_sequence"], found["latest_signed"],
                          found["sequence"], found["key_check"]), ("3", 3, True, 3, True))
        self.assertEqual([(v["version"], v["bytes"]) for v in found["versions"]],
                         [(v, size["feeds/%s.db" % v]) for v in "123"])
        self.assertEqual([v["statement"] for v in found["versions"]][1:], [
            None, {"sequence": 3, "signed": True, "version": "3"}])
        self.assertIn("error", found["versions"][0]["statement"])
        self.assertEqual([(p["from"], p["to"], p["bytes"]) for p in found["patches"]], [
            ("1", "2", size["patches/1-to-2.update"]), ("1", "3", size["patches/1-to-3.update"]),
            ("2", "3", size["patches/2-to-3.update"])])
        # It needs no key, and reads what it lists only.
        before = self.tree()
        self.check(run(sys.executable, FEED_TOOL, "status", self.store,
                       env=dict(os.environ, WEBMOAT_KEYS_FILE=self.path("absent.env"))))
        self.assertEqual(self.tree(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
