#!/usr/bin/env python3
"""Debian's nginx with the configuration of webmoat-feed nginx, on the protocol's cases."""

import http.client
import os
import signal
import ssl
import time
import unittest

from support import QUERY_PATH, TEXT_1, TEXT_2, TEXT_3, ProtocolCases, Scratch, nginx_server, run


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
