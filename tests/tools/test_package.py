#!/usr/bin/env python3
"""The tools as a package (tools/pyproject.toml): installed by pip into fresh venvs of
Debian's own Python, their console scripts and man pages, and the one line a missing
dependency gives."""

import os
import shutil
import sys
import tempfile
import unittest

from support import REPO, TEXT_2, Scratch, run

sys.path.insert(0, os.path.join(REPO, "tools"))
from feedlib import manpage  # noqa: E402

# Debian's interpreter, whose venv module (python3-venv) and python3-cryptography a
# publisher's machine has; not whatever python3 comes first on the PATH.
DEBIAN_PYTHON = "/usr/bin/python3"
MISSING = ("%s: needs the Python package 'cryptography' (Debian: apt install "
           "python3-cryptography)\n")


@unittest.skipUnless(os.path.exists(DEBIAN_PYTHON), "no Debian python3 at /usr/bin/python3")
class PackageTest(Scratch):
    @classmethod
    def setUpClass(cls):
        # One build for the class: a wheel, from a copy of tools/, so that the build's
        # folders never land in the checkout.
        cls.shared = tempfile.mkdtemp(prefix="webmoat-feed-package-")
        source = os.path.join(cls.shared, "tools")
        shutil.copytree(os.path.join(REPO, "tools"), source, symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__", "webmoat-cli"))
        cls.venv = os.path.join(cls.shared, "venv")
        cls.must(DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", cls.venv)
        cls.must(os.path.join(cls.venv, "bin", "pip"), "install", "--no-index",
                 "--no-build-isolation", source)
        cls.wheels = os.path.join(cls.shared, "wheels")
        cls.must(os.path.join(cls.venv, "bin", "pip"), "wheel", "--no-index", "--no-deps",
                 "--no-build-isolation", "--wheel-dir", cls.wheels, source)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    @staticmethod
    def must(*command):
        completed = run(*command, env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
        if completed.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(command),
                                                    completed.stderr.decode(errors="replace")))
        return completed

    def installed(self, name):
        return os.path.join(self.venv, "bin", name)

    def test_the_installed_commands_work_outside_the_checkout(self):
        env = {"PATH": os.path.join(self.venv, "bin") + ":/usr/bin:/bin", "HOME": self.folder}
        shown = run("webmoat-feed", "--version", env=env, cwd=self.folder)
        self.assertEqual(shown.stdout, b"webmoat-feed 1.0.0\n", shown.stderr)
        text = self.write("text", TEXT_2)
        self.check(run("webmoat-feed", "--keys", self.keys_file, "pack", text,
                       self.path("feed"), env=env, cwd=self.folder))
        back = self.check(run("webmoat-feed", "--keys", self.keys_file, "unpack",
                              self.path("feed"), "-", env=env, cwd=self.folder))
        self.assertEqual(back.stdout, TEXT_2)
        store = self.path("store")
        os.mkdir(store)
        self.check(run("webmoat-feed", "--keys", self.keys_file, "publish", store, "1", text,
                       env=env, cwd=self.folder))
        self.assertIn(b"X-QORA-Webmoat-Incremental",
                      self.check(run("webmoat-feed-server", "--help", env=env)).stdout)
        # Installed, no build folder is beside the tools: the keys must be given.
        keyless = run("webmoat-feed", "pack", text, self.path("other"), env=env,
                      cwd=self.folder)
        self.assertEqual(keyless.returncode, 1)
        self.assertIn(b"no feed key: give --keys FILE", keyless.stderr)

    def test_the_man_pages_are_installed_and_current(self):
        for name, text in manpage.pages().items():
            with self.subTest(name):
                with open(os.path.join(REPO, "tools", "man", name), encoding="utf-8") as f:
                    self.assertEqual(f.read(), text, "run: cd tools && python3 -m feedlib.manpage")
                with open(os.path.join(self.venv, "share", "man", "man1", name),
                          encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)
                rendered = self.check(run("groff", "-man", "-Tutf8", "-ww", "-z",
                                          os.path.join(REPO, "tools", "man", name)))
                self.assertEqual(rendered.stderr, b"")

    def test_a_missing_dependency_is_one_line(self):
        # A venv without Debian's site packages has no cryptography.
        bare = os.path.join(self.folder, "bare")
        self.must(DEBIAN_PYTHON, "-m", "venv", bare)
        wheel = [os.path.join(self.wheels, name) for name in os.listdir(self.wheels)]
        self.must(os.path.join(bare, "bin", "pip"), "install", "--no-index", "--no-deps", *wheel)
        python = os.path.join(bare, "bin", "python")
        commands = [("installed webmoat-feed", [os.path.join(bare, "bin", "webmoat-feed"),
                                                "--help"], "webmoat-feed"),
                    ("installed webmoat-feed-server", [os.path.join(bare, "bin",
                                                                    "webmoat-feed-server"),
                                                       "--help"], "webmoat-feed-server"),
                    ("checkout webmoat-feed", [python, os.path.join(REPO, "tools", "webmoat-feed"),
                                               "publish", "--help"], "webmoat-feed"),
                    ("checkout webmoat-feed-server", [python, os.path.join(
                        REPO, "tools", "webmoat-feed-server"), "--help"], "webmoat-feed-server")]
        for name, command, program in commands:
            with self.subTest(name):
                completed = run(*command)
                self.assertEqual(completed.returncode, 1)
                self.assertEqual(completed.stderr.decode(), MISSING % program)
                self.assertEqual(completed.stdout, b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
