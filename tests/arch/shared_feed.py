#!/usr/bin/env python3
"""A 32-bit and a 64-bit host of one user, in the 64-bit prefix, at the same time.

The product key is written only in the 32-bit registry view (where a 32-bit installer
writes it); the 64-bit view has none. Both builds must still derive the same settings
key and feed folder from it, see one installed feed, and share the update lock:

- a foreground update of either architecture installs what the other then loads;
- while one architecture's foreground update holds the lock, the other's answers 9;
- a background update of one loads the version that the other installs meanwhile.

Runs under run_with_test_server.py --feed-dir DIR; arguments:
WINE_ENV_SCRIPT X64_BUILD X86_BUILD. Exit 77 (skipped) without the x86 build; 1 when
its feed keys are not this build's.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

WINE_ENV, X64_BUILD, X86_BUILD = sys.argv[1:4]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FEED_TOOL = os.path.join(ROOT, "tools", "webmoat-feed")
FEED_DIR = os.environ["WEBMOAT_FEED_SERVER_DIR"]
FEED_SERVER = os.environ["WEBMOAT_FEED_SERVER_URL"]
TEST_SERVER = os.environ["WEBMOAT_TEST_SERVER_URL"]
PRODUCT = "WebmoatArchTest%d" % os.getpid()
SETTINGS = "HKCU\\SOFTWARE\\%s\\Webmoat\\Url" % PRODUCT
PRODUCT_KEY = r"HKLM\SOFTWARE\Qora Ravel"
# reg.exe of each view: the 32-bit one (in syswow64) sees the 32-bit view.
REG = {"x86": r"C:\windows\syswow64\reg.exe", "x64": r"C:\windows\system32\reg.exe"}


def build_of(arch):
    return X86_BUILD if arch == "x86" else X64_BUILD


def host(arch):
    return os.path.join(build_of(arch), "tests", "reliability", "reliability_host.exe")


def dll(arch):
    return "Z:" + os.path.join(build_of(arch), "webmoat.dll")


def keys(build):
    try:
        with open(os.path.join(build, "webmoat-keys.env")) as f:
            return sorted(line for line in f if line.startswith("WEBMOAT_FEED_"))
    except OSError:
        return None


def wine(*args, arch="x64"):
    env = dict(os.environ, WEBMOAT_DLL=dll(arch))
    return subprocess.run([WINE_ENV, "run", *args], capture_output=True, text=True, timeout=180, env=env)


def start(arch, *steps):
    """A reliability_host of `arch` running `steps`; its output is read at the end."""
    out = tempfile.TemporaryFile(mode="w+")
    env = dict(os.environ, WEBMOAT_DLL=dll(arch))
    process = subprocess.Popen([WINE_ENV, "run", host(arch), *steps], stdout=out, stderr=subprocess.STDOUT,
                               text=True, env=env)
    process.out = out
    return process


def finish(process, timeout=120):
    process.wait(timeout=timeout)
    process.out.seek(0)
    return process.out.read()


def run_host(arch, *steps):
    return finish(start(arch, *steps))


def cli(arch, *args):
    return subprocess.Popen([WINE_ENV, "run", os.path.join(build_of(arch), "tools", "webmoat-cli", "webmoat-cli.exe"),
                             *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, WEBMOAT_DLL=dll(arch)))


def publish(version, verdict):
    text = os.path.join(FEED_DIR, "text-%s.txt" % version)
    with open(text, "w") as f:
        f.write("shared.example\t%d\nonly%s.example\t2\n" % (verdict, version))
    subprocess.run([FEED_TOOL, "publish", FEED_DIR, version, text], check=True, capture_output=True)


def control(path, body):
    request = urllib.request.Request(TEST_SERVER + path, data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.read().decode()


class SharedFeedAcrossArchitectures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name in os.listdir(FEED_DIR):  # versions published by an earlier run
            path = os.path.join(FEED_DIR, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        for arch in ("x86", "x64"):
            done = wine(REG[arch], "delete", PRODUCT_KEY, "/v", "Product Name", "/f")
        done = wine(REG["x86"], "add", PRODUCT_KEY, "/v", "Product Name", "/d", PRODUCT, "/f")
        assert done.returncode == 0, done.stderr
        cls.addClassCleanup(wine, REG["x86"], "delete", PRODUCT_KEY, "/f")
        cls.addClassCleanup(wine, REG["x64"], "delete", "HKCU\\SOFTWARE\\" + PRODUCT, "/f")

    def set_server(self, arch, url):
        process = cli(arch, "set-server", url)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, out + err)

    def installed_version(self):
        done = wine(REG["x64"], "query", SETTINGS, "/v", "version")
        return done.stdout.split()[-1] if done.returncode == 0 else None

    def test_1_the_product_key_is_only_in_the_32_bit_view(self):
        self.assertEqual(wine(REG["x86"], "query", PRODUCT_KEY, "/v", "Product Name").returncode, 0)
        self.assertNotEqual(wine(REG["x64"], "query", PRODUCT_KEY, "/v", "Product Name").returncode, 0)

    def test_2_each_loads_what_the_other_installed(self):
        publish("1", 3)
        self.set_server("x64", FEED_SERVER)
        out = run_host("x64", "init", "update", "classify", "shared.example")
        self.assertIn("update 0", out)
        self.assertIn("classify shared.example 0 3", out)
        self.assertEqual(self.installed_version(), "1")  # under the product of the 32-bit view
        out = run_host("x86", "init", "classify", "shared.example", "classify", "only1.example")
        self.assertIn("init 0", out)
        self.assertIn("classify shared.example 0 3", out)
        self.assertIn("classify only1.example 0 2", out)

        publish("2", 4)  # a patch from 1 to 2, applied by the 32-bit host
        out = run_host("x86", "init", "update", "classify", "shared.example")
        self.assertIn("update 0", out)
        self.assertIn("classify shared.example 0 4", out)
        out = run_host("x64", "init", "classify", "shared.example", "classify", "only2.example")
        self.assertIn("classify shared.example 0 4", out)
        self.assertIn("classify only2.example 0 2", out)

    def test_3_a_background_update_loads_what_the_other_architecture_installs(self):
        for waiting, updating, version, verdict in (("x86", "x64", "3", 3), ("x64", "x86", "4", 2)):
            with self.subTest(waiting=waiting, updating=updating):
                publish(version, verdict)
                self.set_server(updating, FEED_SERVER)
                background = start(waiting, "init", "classify", "shared.example", "update-async",
                                   "classify", "shared.example", "classify", "only%s.example" % version)
                time.sleep(3)  # loaded and waiting for another version
                self.assertIn("update 0", run_host(updating, "init", "update"))
                out = finish(background)
                self.assertRegex(out, r"update-async 0 \d+\nclassify shared.example 0 %d\n" % verdict)
                self.assertIn("classify only%s.example 0 2" % version, out)
                self.assertEqual(self.installed_version(), version)

    def test_4_one_architecture_updating_makes_the_other_busy(self):
        self.set_server("x64", TEST_SERVER + "/Services/qfd.asmx/GetFile")
        for holder, other in (("x64", "x86"), ("x86", "x64")):
            with self.subTest(holder=holder, other=other):
                control("/__reset", {})
                control("/__script", [
                    {"method": "POST", "status": 302, "repeat": True,
                     "headers": [["Location", "{base}/slow"], ["X-QORA-Webmoat-Interval", "24"],
                                 ["X-QORA-Webmoat-Version", "99"]]},
                    {"method": "GET", "path": "/slow", "delay": 8, "body": "not a feed", "repeat": True},
                ])
                first = cli(holder, "update")
                deadline = time.time() + 60
                while time.time() < deadline and not self.download_requested():
                    time.sleep(0.1)
                second = cli(other, "update")
                out, err = second.communicate(timeout=120)
                self.assertEqual(second.returncode, 9, out + err)
                out, err = first.communicate(timeout=120)
                self.assertIn("result 5", err)  # the stalled download was no feed
        self.assertEqual(self.installed_version(), "4")

    def download_requested(self):
        with urllib.request.urlopen(TEST_SERVER + "/__requests", timeout=10) as answer:
            return any(r.get("method") == "GET" for r in json.loads(answer.read().decode()))


if __name__ == "__main__":
    if not os.path.exists(host("x86")) or not os.path.exists(os.path.join(X86_BUILD, "webmoat.dll")):
        print("skipped: no x86 build in %s (scripts/test.sh builds it first)" % X86_BUILD)
        sys.exit(77)
    # scripts/test.sh keeps the keys equal: builds that differ are a fault of the set-up,
    # which a skip would hide.
    if keys(X86_BUILD) != keys(X64_BUILD):
        print("FAILED: the x86 build in %s has other feed keys than this build" % X86_BUILD)
        sys.exit(1)
    result = unittest.main(argv=[sys.argv[0]], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
