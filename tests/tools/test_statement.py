#!/usr/bin/env python3
"""Statements: keygen, publish --signing-key and verify, against openssl."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

from support import FEED_TOOL, TEXT_1, TEXT_2, TEXT_3, Scratch, run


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
                # The same findings for a script, as JSON.
                scripted = self.feed("verify", "--json", self.store, "--public-key", self.public)
                self.assertEqual(scripted.returncode, 1)
                report = json.loads(scripted.stdout)
                self.assertEqual((report["dir"], report["versions"]),
                                 (self.store, 3 - (name == "a statement without its feed")))
                self.assertEqual(["verify: %s: %s" % (os.path.join(self.store, f["file"]),
                                                      f["finding"]) for f in report["findings"]],
                                 [line.split(": ", 1)[1] for line in lines[:-1]])
        self.assertEqual(json.loads(self.check(self.feed(
            "verify", "--json", pristine, "--public-key", self.public)).stdout),
            {"dir": pristine, "versions": 3, "findings": []})


if __name__ == "__main__":
    unittest.main(verbosity=2)
