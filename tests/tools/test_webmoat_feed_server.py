#!/usr/bin/env python3
"""webmoat-feed-server's answers over real HTTP, its limits, its log and its start."""

import concurrent.futures
import datetime
import http.client
import re
import signal
import socket
import sys
import unittest

from support import FEED_SERVER, QUERY_PATH, FeedServer, ProtocolCases, Scratch, run


# ISO 8601 in UTC, to the millisecond.
STAMP = r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z"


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
        self.assertRegex(lines[-1], r"\Awebmoat-feed-server: %s stopped\Z" % STAMP)

    def test_every_log_line_carries_its_time_in_utc(self):
        self.query("1")
        self.exchange("GET", "/nothing")
        self.server.stop(signal.SIGTERM)
        ended = datetime.datetime.now(datetime.timezone.utc)
        lines = self.server.log_text().splitlines()
        self.assertEqual(len(lines), 4, lines)  # serving, two requests, stopped
        times = []
        for line in lines:
            with self.subTest(line):
                match = re.match(r"webmoat-feed-server: (%s) " % STAMP, line)
                self.assertIsNotNone(match, line)
                times.append(datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
                             .replace(tzinfo=datetime.timezone.utc))
        self.assertEqual(times, sorted(times))
        self.assertLess(ended - times[0], datetime.timedelta(minutes=2))
        self.assertLessEqual(times[-1], ended)

    def test_stops_on_sigint(self):
        self.assertEqual(self.server.stop(signal.SIGINT), 0)
        self.assertIn("stopped", self.server.log_text())

    def test_port_in_use(self):
        completed = run(sys.executable, FEED_SERVER, self.store, "--port", str(self.port))
        self.assertNotEqual(completed.returncode, 0)
        self.assertIn("cannot listen on 127.0.0.1:%d: Address already in use" % self.port,
                      completed.stderr.decode())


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
