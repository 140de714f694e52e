#!/usr/bin/env python3
"""The update lock between two real processes (two webmoat-cli.exe under one prefix).

While process A's foreground update holds the lock (its download stalled by the test
server), process B's foreground update must answer 9, also when B spells APPDATA
otherwise (in lower case), and A's install stays whole. A process that dies while it
holds the lock leaves it acquirable: the next update takes it.

Runs under run_with_test_server.py; arguments: WINE_ENV_SCRIPT CLI_EXE DLL.
"""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request

WINE_ENV, CLI, DLL = sys.argv[1:4]
SERVER = os.environ["WEBMOAT_TEST_SERVER_URL"]
PRODUCT = "WebmoatLockTest%d" % os.getpid()


def control(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(SERVER + path, data=data, method="POST" if data is not None else "GET")
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.read().decode()


def wine(*args, **kwargs):
    return subprocess.run([WINE_ENV, "run", *args], capture_output=True, text=True, timeout=120, **kwargs)


def cli(*args):
    env = dict(os.environ, WEBMOAT_DLL="Z:" + DLL)
    return subprocess.Popen([WINE_ENV, "run", CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def cli_with_appdata(appdata, *args):
    """The CLI with another APPDATA text than the prefix gives, set by cmd for it alone."""
    env = dict(os.environ, WEBMOAT_DLL="Z:" + DLL)
    # cmd runs only a name with a known extension (the build's "webmoat-cli.exe-1.0" is
    # reached through its "webmoat-cli.exe" link), and takes no quotes from Wine's
    # command line: the build path has no blanks.
    program = CLI if CLI.endswith(".exe") else CLI[:CLI.rindex(".exe") + 4]
    line = "set APPDATA=%s&& Z:%s %s" % (appdata, program.replace("/", "\\"), " ".join(args))
    return subprocess.Popen([WINE_ENV, "run", "cmd", "/c", line], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def result_of(process):
    out, err = process.communicate(timeout=90)
    return process.returncode, out + err


def stalled_offer(delay):
    control("/__reset", {})
    control("/__script", [
        {"method": "POST", "status": 302, "repeat": True,
         "headers": [["Location", "{base}/slow"], ["X-QORA-Webmoat-Interval", "24"],
                     ["X-QORA-Webmoat-Version", "7"]]},
        {"method": "GET", "path": "/slow", "delay": delay, "body": "not a feed", "repeat": True},
    ])


def wait_for_download_request(timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        records = json.loads(control("/__requests"))
        if any(r.get("method") == "GET" for r in records):
            return True
        time.sleep(0.1)
    return False


class UpdateLockBetweenProcesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wine("reg", "add", r"HKLM\SOFTWARE\Qora Ravel", "/v", "Product Name", "/d", PRODUCT, "/f")
        cls.addClassCleanup(wine, "reg", "delete", r"HKLM\SOFTWARE\Qora Ravel", "/v", "Product Name", "/f")
        cls.addClassCleanup(wine, "reg", "delete", "HKCU\\SOFTWARE\\" + PRODUCT, "/f")
        done = cli("set-server", SERVER + "/Services/qfd.asmx/GetFile")
        done.communicate(timeout=60)

    def test_second_process_is_busy_while_the_first_updates(self):
        stalled_offer(4)
        first = cli("update")
        self.assertTrue(wait_for_download_request(), "the first update never reached its download")
        second = cli("update")
        out, err = second.communicate(timeout=60)
        self.assertEqual(second.returncode, 9, out + err)  # the exit status is the result code
        self.assertIn("result 9", err)
        out, err = first.communicate(timeout=60)
        self.assertIn("result 5", err)  # the stalled download was not a feed

    def test_another_spelling_of_appdata_is_busy_too(self):
        appdata = wine("cmd", "/c", "echo %APPDATA%").stdout.strip()
        self.assertTrue(appdata.lower().startswith("c:\\"), appdata)
        with open(os.path.join(os.environ["WEBMOAT_FEED_SERVER_DIR"], "feeds", "race1.db"), "rb") as f:
            feed = f.read()
        control("/__reset", {})
        control("/__script", [
            {"method": "POST", "status": 302, "repeat": True,
             "headers": [["Location", "{base}/slow"], ["X-QORA-Webmoat-Interval", "24"],
                         ["X-QORA-Webmoat-Version", "race1"]]},
            {"method": "GET", "path": "/slow", "delay": 3, "body_hex": feed.hex(), "repeat": True},
        ])
        first = cli("update")
        time.sleep(0.3)
        second = cli_with_appdata(appdata.lower(), "update")
        results = sorted([result_of(first), result_of(second)])
        self.assertEqual([code for code, _ in results], [0, 9], results)
        self.assertIn("result 9", results[1][1])
        # The install is whole: a fresh process loads it and classifies from it.
        code, output = result_of(cli("classify", "race.example"))
        self.assertEqual(code, 0, output)
        self.assertIn("class 4", output)
        code, output = result_of(cli("status"))
        self.assertRegex(output, r"(?m)^version +race1$")

    def test_a_killed_holder_leaves_the_lock_acquirable(self):
        stalled_offer(30)
        first = cli("update")
        self.assertTrue(wait_for_download_request(), "the first update never reached its download")
        first.kill()
        first.communicate(timeout=30)
        time.sleep(0.5)
        control("/__reset", {})
        control("/__script", {"method": "POST", "status": 200, "headers": [["X-QORA-Webmoat-Interval", "24"]]})
        second = cli("update")
        out, err = second.communicate(timeout=60)
        self.assertNotIn("result 9", err)
        # It took the lock and asked the server (current; with nothing installed the
        # reload afterwards reports 4).
        self.assertEqual(control("/__requests/count"), "1")
        self.assertIn("result 4", err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
