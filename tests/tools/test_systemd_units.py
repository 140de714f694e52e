#!/usr/bin/env python3
"""The systemd units beside the tools, as `systemd-analyze verify` sees them once
installed: in a scratch root that holds this machine's own system units, a copy of the
checkout's server at /opt/webmoat (where the unit expects it) and the unit in
/etc/systemd/system. Exits 77 (skipped) when systemd-analyze is missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("WEBMOAT_SOURCE_DIR") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import skippable  # noqa: E402

UNITS = os.path.join(SOURCE, "tools", "systemd")
SYSTEM_UNITS = "/usr/lib/systemd/system"


def analyze():
    return shutil.which("systemd-analyze")


@unittest.skipUnless(analyze() and os.path.isdir(SYSTEM_UNITS),
                     "systemd-analyze or %s is missing (Debian's systemd)" % SYSTEM_UNITS)
class UnitsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="webmoat-units-")
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copytree(SYSTEM_UNITS, os.path.join(self.root, SYSTEM_UNITS.lstrip("/")),
                        symlinks=True)
        tools = os.path.join(self.root, "opt", "webmoat", "tools")
        os.makedirs(tools)
        shutil.copy2(os.path.join(SOURCE, "tools", "webmoat-feed-server"), tools)
        os.makedirs(os.path.join(self.root, "etc", "systemd", "system"))

    def verify(self, name, text):
        with open(os.path.join(self.root, "etc", "systemd", "system", name), "w") as f:
            f.write(text)
        return subprocess.run([analyze(), "verify", "--man=no", "--root=" + self.root,
                               "/etc/systemd/system/" + name], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True)

    def test_every_unit_verifies_and_the_check_sees_faults(self):
        names = sorted(os.listdir(UNITS))
        self.assertIn("webmoat-feed-server.service", names)
        for name in names:
            with open(os.path.join(UNITS, name)) as f:
                text = f.read()
            rows = [("as shipped", text, 0, ""),
                    ("a value systemd cannot parse", text.replace("Restart=on-failure",
                                                                  "Restart=sometimes"),
                     0, "Failed to parse service restart specifier"),
                    ("a program that is not there", text.replace("/opt/webmoat/", "/opt/nowhere/"),
                     1, "is not executable")]
            for row, unit, status, said in rows:
                with self.subTest(unit=name, row=row):
                    if row != "as shipped":
                        self.assertNotEqual(unit, text, "the row changes nothing")
                    completed = self.verify(name, unit)
                    self.assertEqual(completed.returncode, status, completed.stdout)
                    if said:
                        self.assertIn(said, completed.stdout)
                    else:
                        self.assertEqual(completed.stdout, "")


if __name__ == "__main__":
    skippable.main()
