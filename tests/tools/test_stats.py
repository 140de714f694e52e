#!/usr/bin/env python3
"""`webmoat-feed stats` on the access logs of a real nginx run: Debian's nginx serves a
store through the configuration of `webmoat-feed nginx`, clients from their own loopback
addresses ask and download as the library does while versions 1, 2 and 3 are published,
and the log is rotated in between as logrotate does it (renamed, nginx told to reopen
it with SIGUSR1, the older file gzipped). The lines are nginx's own; only the dates of
the two older files are moved back, one and two days, so that the run spans three days.

    test_stats.py                      the figures, the table, the errors, the SVG
    test_stats.py ChartInBrowserTest   the SVG as headless Chromium draws it (exit 77,
                                       skipped, when Chromium cannot be found: set
                                       WEBMOAT_CHROMIUM or install Debian's chromium)
"""

import datetime
import gzip
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

SOURCE = os.environ.get("WEBMOAT_SOURCE_DIR") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "net"))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nginx_server  # noqa: E402
import skippable  # noqa: E402
from feedlib import stats  # noqa: E402

FEED_TOOL = os.path.join(SOURCE, "tools", "webmoat-feed")
QUERY_PATH = "/Services/qfd.asmx/GetFile"
A, B, C, D = "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"
TEXTS = {"1": b"a.example\t2\nb.example\t3\n", "2": b"a.example\t4\nb.example\t3\n",
         "3": b"a.example\t4\nc.example\t2\n"}
TIME_FIELD = re.compile(rb'"time":"([0-9]{4}-[0-9]{2}-[0-9]{2})T')


def feed(*args):
    completed = subprocess.run([sys.executable, FEED_TOOL, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    return completed


def checked(*args):
    completed = feed(*args)
    if completed.returncode != 0:
        raise AssertionError("webmoat-feed %s: %s" % (" ".join(args), completed.stderr.decode()))
    return completed


class Run:
    """The nginx run that every test reads: its logs as logrotate left them."""

    def __init__(self, folder):
        self.folder = folder
        self.store = os.path.join(folder, "store")
        os.mkdir(self.store)
        self.log = os.path.join(folder, "access.log")
        self.port = nginx_server.free_port()
        self.config = os.path.join(folder, "feed.conf")
        self.publish("1")
        checked("nginx", self.store, "--listen", "127.0.0.1:%d" % self.port,
                "--access-log", self.log, "--output", self.config)
        os.mkdir(os.path.join(folder, "nginx"))
        self.nginx = nginx_server.Nginx(os.path.join(folder, "nginx"), [self.config])
        try:
            self.nginx.wait_for(self.port)
            self.days()
        finally:
            self.nginx.stop()
        self.logs = [self.log, self.log + ".1", self.log + ".2.gz"]

    def publish(self, version):
        text = os.path.join(self.folder, "%s.txt" % version)
        with open(text, "wb") as f:
            f.write(TEXTS[version])
        extra = ["--nginx-config", self.config] if version != "1" else []
        checked("publish", self.store, version, text, *extra)

    def days(self):
        for client in (A, B, C):  # day 1: three new clients take version 1
            self.update(client, None)
        self.rotate()
        self.serve("2")  # day 2: A and B take the patch; C is offered it and stops there
        self.update(A, "1")
        self.update(B, "1")
        self.ask(C, "1")
        self.rotate()
        self.serve("3")  # day 3: everyone on 3; A asks again; D speaks another format
        self.update(A, "2")
        self.update(B, "2")
        self.update(C, "1")
        self.ask(A, "3")
        self.ask(D, "1", format_="2")
        self.exchange(D, "GET", "/feeds/9.db", {})

    def serve(self, version):
        self.publish(version)
        self.signal(signal.SIGHUP, "gracefully shutting down")

    def rotate(self):
        """As logrotate's delaycompress: .1 becomes .2.gz, the log becomes .1."""
        if os.path.exists(self.log + ".1"):
            with open(self.log + ".1", "rb") as plain, gzip.open(self.log + ".2.gz", "wb") as packed:
                shutil.copyfileobj(plain, packed)
            os.remove(self.log + ".1")
        os.rename(self.log, self.log + ".1")
        self.signal(signal.SIGUSR1, "reopening logs")

    def signal(self, number, seen):
        before = os.path.getsize(self.nginx.error_log())
        self.nginx.process.send_signal(number)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.nginx.error_log(), "rb") as f:
                f.seek(before)
                if seen.encode() in f.read():
                    break
            time.sleep(0.05)
        time.sleep(0.2)  # the worker's part of the reopen or reload

    def exchange(self, client, method, path, headers):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10,
                                                source_address=(client, 0))
        try:
            connection.request(method, path, body=b"" if method == "POST" else None,
                               headers=headers)
            response = connection.getresponse()
            response.read()
            return response.status, response.getheader("Location")
        finally:
            connection.close()

    def ask(self, client, version, format_="1"):
        headers = {"X-QORA-Webmoat-Format": format_, "X-QORA-Webmoat-Supports-Patches": "Yes"}
        if version:
            headers["X-QORA-Webmoat-Version"] = version
        return headers, self.exchange(client, "POST", QUERY_PATH, headers)

    def update(self, client, version):
        headers, (status, location) = self.ask(client, version)
        assert status == 302, (client, version, status)
        assert self.exchange(client, "GET", location, headers)[0] == 200


def moved_back(path, days):
    """The file with the date of every line's time moved back by days."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        lines = f.readlines()

    def earlier(match):
        day = datetime.date.fromisoformat(match.group(1).decode()) - datetime.timedelta(days=days)
        return b'"time":"%sT' % day.isoformat().encode()
    with opener(path, "wb") as f:
        f.writelines(TIME_FIELD.sub(earlier, line, count=1) for line in lines)


RUN = None


def setUpModule():
    global RUN
    if not nginx_server.available():
        raise unittest.SkipTest("nginx is not installed (scripts/setup.sh)")
    folder = tempfile.mkdtemp(prefix="webmoat-stats-")
    try:
        RUN = Run(folder)
        moved_back(RUN.log + ".1", 1)
        moved_back(RUN.log + ".2.gz", 2)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise


def tearDownModule():
    if RUN is not None:
        shutil.rmtree(RUN.folder, ignore_errors=True)


class StatsTest(unittest.TestCase):
    def stats(self, *args):
        return feed("stats", *args)

    def figures(self, *logs):
        completed = self.stats("--json", *(logs or RUN.logs))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return json.loads(completed.stdout)

    def test_clients_per_version_by_day_and_as_last_seen(self):
        figures = self.figures()
        self.assertEqual([(day["clients"], day["versions"]) for day in figures["days"]],
                         [(3, {"1": 3}), (3, {"2": 2, "1": 1}), (3, {"3": 3})])
        self.assertEqual(figures["clients"], {"total": 3, "versions": {"3": 3}})
        self.assertEqual(figures["skipped"], 0)

    def test_answers_downloads_and_bytes(self):
        figures = self.figures()
        self.assertEqual(figures["answers"], {"current": 1, "full": 3, "patch": 6, "bad": 1,
                                              "gone": 0, "none": 0})
        downloads = figures["downloads"]
        self.assertEqual({kind: (n["complete"], n["broken"], n["failed"])
                          for kind, n in downloads.items()},
                         {"full": (3, 0, 1), "patch": (5, 0, 0)})
        feed_size = os.path.getsize(os.path.join(RUN.store, "feeds", "1.db"))
        self.assertGreater(downloads["full"]["bytes"], 3 * feed_size)
        patches = sum(os.path.getsize(os.path.join(RUN.store, "patches", name))
                      for name in ("1-to-2.update", "1-to-2.update", "2-to-3.update",
                                   "2-to-3.update", "1-to-3.update"))
        self.assertEqual(downloads["patch"]["bytes"], patches)
        self.assertGreater(figures["bytes"], downloads["full"]["bytes"] + patches)

    def test_the_order_of_the_files_does_not_matter(self):
        self.assertEqual(self.figures(*reversed(RUN.logs)), self.figures())

    def test_a_file_of_another_format_is_skipped_alone(self):
        other = os.path.join(RUN.folder, "combined.log")
        with open(other, "w") as f:
            f.write('127.0.0.1 - - [05/Jan/2027:03:40:08 +0000] "GET / HTTP/1.1" 404 10 "-" "-"\n'
                    '{"webmoat_log": 2}\n')
        figures = self.figures(other, *RUN.logs)
        self.assertEqual((figures["skipped"], figures["clients"]["total"]), (2, 3))
        alone = self.stats(other)
        self.assertEqual(alone.returncode, 1)
        self.assertIn(b"no line of %s is in the log format" % other.encode(), alone.stderr)

    def test_unreadable_logs(self):
        cut = os.path.join(RUN.folder, "cut.log.3.gz")
        with open(RUN.log + ".2.gz", "rb") as f:
            whole = f.read()
        with open(cut, "wb") as f:
            f.write(whole[:len(whole) // 2])
        for name, path in (("missing", os.path.join(RUN.folder, "nothing.log")),
                           ("a gzip cut short", cut)):
            with self.subTest(name):
                completed = self.stats(path)
                self.assertEqual(completed.returncode, 66, completed.stderr)
                self.assertIn(b"cannot read the access log " + path.encode(), completed.stderr)

    def test_table(self):
        completed = self.stats(*RUN.logs)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        text = completed.stdout.decode()
        self.assertIn("in 3 files from", text)
        self.assertRegex(text, r"Clients per version \(3 clients.*\n.*\n  3 +3 +100\.0%")
        self.assertIn("current 1  full 3  patch 6  bad 1  gone 0  none 0", text)
        self.assertRegex(text, r"\n  full feed +3 +0 +1 ")
        self.assertRegex(text, r"\n  patch +5 +0 +0 ")

    def test_svg_holds_a_bar_a_version_a_day_and_a_legend(self):
        chart = os.path.join(RUN.folder, "table.svg")
        self.assertEqual(self.stats("--svg", chart, *RUN.logs).returncode, 0)
        root = ElementTree.parse(chart).getroot()
        space = "{http://www.w3.org/2000/svg}"
        titles = [rect.find(space + "title").text for rect in root.iter(space + "rect")
                  if rect.find(space + "title") is not None]
        days = [day["day"] for day in self.figures()["days"]]
        self.assertEqual(titles, ["%s: 1, 3 clients" % days[0], "%s: 2, 2 clients" % days[1],
                                  "%s: 1, 1 clients" % days[1], "%s: 3, 3 clients" % days[2]])
        texts = [text.text for text in root.iter(space + "text")]
        self.assertEqual(texts[-3:], ["3", "2", "1"])  # the legend, newest first
        for day in days:
            self.assertIn(day, texts)


def chromium():
    found = os.environ.get("WEBMOAT_CHROMIUM") or shutil.which("chromium")
    return found if found and os.access(found, os.X_OK) else None


def png_pixels(path):
    """The RGB(A) rows of an 8-bit, non-interlaced PNG, as Chromium writes screenshots."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and not interlace, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                near = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                           (abs(guess - corner), 2, corner))
                line[i] = (line[i] + near[2]) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def colour_counts(path, colours):
    width, height, channels, rows = png_pixels(path)
    wanted = {bytes.fromhex(colour.lstrip("#")): colour for colour in colours}
    counts = dict.fromkeys(colours, 0)
    for row in rows:
        for x in range(0, width * channels, channels):
            found = wanted.get(row[x:x + 3])
            if found:
                counts[found] += 1
    return counts, width * height


class ChartInBrowserTest(unittest.TestCase):
    """The chart as a reader sees it: drawn by headless Chromium, not blank, with each
    version's colour on the page in the share of the bars it has."""

    def test_chromium_draws_the_chart(self):
        program = chromium()
        if not program:
            self.skipTest("chromium not found: install Debian's chromium or set WEBMOAT_CHROMIUM")
        chart = os.path.join(RUN.folder, "browser.svg")
        self.assertEqual(feed("stats", "--svg", chart, *RUN.logs).returncode, 0)
        shot = os.path.join(RUN.folder, "chart.png")
        profile = tempfile.mkdtemp(prefix="webmoat-chromium-", dir=RUN.folder)
        command = [program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + profile,
                   "--window-size=%d,%d" % (stats.WIDTH, stats.HEIGHT),
                   "--screenshot=" + shot, "file://" + chart]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium refuses its sandbox to root
        completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=180)
        self.assertTrue(os.path.isfile(shot), completed.stdout.decode(errors="replace"))
        keep = os.environ.get("WEBMOAT_KEEP_SCREENSHOT")
        if keep:
            shutil.copyfile(shot, keep)
        newest, middle, oldest = stats.PALETTE[:3]  # versions 3, 2 and 1
        counts, pixels = colour_counts(shot, [newest, middle, oldest, "#FFFFFF"])
        self.assertGreater(counts["#FFFFFF"], pixels // 2, "no white page: %r" % counts)
        # Day 1: three clients on 1; day 2: two on 2 and one on 1; day 3: three on 3.
        # Bars of one height a client, so the areas go 4 : 2 : 3 (1 : 2 : 3) with the
        # legend's swatch on top of each.
        self.assertGreater(counts[oldest], 2000, counts)
        self.assertGreater(counts[middle], 2000, counts)
        self.assertGreater(counts[newest], 2000, counts)
        self.assertAlmostEqual(counts[oldest] / counts[newest], 4 / 3, delta=0.15)
        self.assertAlmostEqual(counts[middle] / counts[newest], 2 / 3, delta=0.15)


if __name__ == "__main__":
    skippable.main()
