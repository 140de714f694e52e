#!/usr/bin/env python3
"""scripts/setup.sh --publisher: what a machine that only publishes gets."""

import os
import shutil
import subprocess
import unittest

from support import REPO, Scratch, run

SETUP = os.path.join(REPO, "scripts", "setup.sh")
BUILD_ONLY = ("mingw", "wine", "gcc", "g++", "clang", "llvm", "lld", "cmake", "googletest",
              "osslsigncode")


class PublisherSetupTest(Scratch):
    def packages(self, *options):
        listed = self.check(run("bash", SETUP, *options, "--print-packages"))
        return listed.stdout.decode().split()

    def test_the_publisher_gets_the_tools_needs_and_no_build_tools(self):
        packages = self.packages("--publisher")
        for needed in ("python3", "python3-cryptography", "python3-venv", "python3-setuptools",
                       "nginx", "bsdiff"):
            self.assertIn(needed, packages)
        self.assertEqual([p for p in packages if any(part in p for part in BUILD_ONLY)], [])
        # The full set-up holds the publisher's, since its tests install the package.
        self.assertEqual(set(packages) - set(self.packages()), set())

    def test_a_publisher_run_touches_no_build_state(self):
        missing = [p for p in self.packages("--publisher") if subprocess.run(
            ["dpkg-query", "-W", "-f=${Status}", p], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL).stdout != b"install ok installed"]
        if missing:
            self.skipTest("would install %s" % " ".join(missing))
        root = self.path("checkout")
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(SETUP, os.path.join(root, "scripts", "setup.sh"))
        self.check(run("bash", os.path.join(root, "scripts", "setup.sh"), "--publisher"))
        self.assertEqual(os.listdir(root), ["scripts"])  # no third_party/, no Wine prefix
        self.assertEqual(run("bash", SETUP, "--bogus").returncode, 64)


if __name__ == "__main__":
    unittest.main(verbosity=2)
