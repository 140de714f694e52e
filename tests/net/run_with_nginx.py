#!/usr/bin/env python3
"""Runs a command while Debian's nginx serves two published stores on 127.0.0.1, each
through the configuration that `webmoat-feed nginx` writes:

    WEBMOAT_NGINX_URL_1   query URL of a store whose latest version is 1
    WEBMOAT_NGINX_URL_2   the same store once version 2 is published, with the patch
                          1-to-2 made from the line diff
    WEBMOAT_NGINX_URL_3   a store of versions 1, 2 and 3 whose configuration was made
                          at 3 (with the patch 1-to-3 in it), then pruned to version 3
                          while nginx runs, without a reload

and, over https with certificates made for the run (tests/net/test_certificates.py), the
same stores at https://localhost:PORT (Wine matches no IP address in a certificate):

    WEBMOAT_NGINX_HTTPS_URL_1, _2   a certificate for localhost from the run's CA, which
                                    is trusted in the test's Wine prefix only, and only
                                    while the command runs
    WEBMOAT_NGINX_HTTPS_WRONG_NAME  store 2 with a certificate for another name
    WEBMOAT_NGINX_HTTPS_EXPIRED     store 2 with a certificate that expired
    WEBMOAT_NGINX_HTTPS_UNTRUSTED   store 2 with a certificate from a CA nobody trusts
    WEBMOAT_NGINX_HTTPS_SELF_SIGNED store 2 with a certificate for localhost that signs itself
    WEBMOAT_NGINX_HTTPS_TO_HTTP_LOCATION  store 2 whose 302 names an http:// Location
    WEBMOAT_NGINX_HTTPS_TO_HTTP_REDIRECT  store 2 whose https download redirects to http://

Both downgrades point at a plain-http copy of store 2 that would serve the file; the
driver checks afterwards that it was never asked.

    run_with_nginx.py --trust-helper trust_root_certificate.exe --wine-env scripts/wine-env.sh \
        -- scripts/wine-env.sh run path/to/test.exe ARGS

Version 1 holds a.example 2, b.example 3 and 3,000 other hosts; version 2 has
a.example 4, no b.example, new.example 2 and a few per cent of the others changed.
Version 3 is version 2 with a.example 3 and third.example 4. Before the command, a
client of the driver's own (from 127.0.0.2) checks store 2's caching headers: the
downloads are immutable, the query's answer and a 404 carry none. Afterwards the driver
checks in each store's access log that the library's requests (from 127.0.0.1) carry
its version, that the patch was downloaded and that the pruned store handed out its
full feed, never the pruned patch, and that `webmoat-feed stats` counts store 2's log
as it happened. The exit status is the command's, or 1 when a check fails or the plain
copy of store 2 was asked.
"""

import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import nginx_server  # noqa: E402
import test_certificates  # noqa: E402

FEED_TOOL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "webmoat-feed")
QUERY_PATH = "/Services/qfd.asmx/GetFile"
IMMUTABLE = "public, max-age=31536000, immutable"
PROBE_ADDRESS = "127.0.0.2"


def texts():
    hosts = [b"host%d.example\t%d\n" % (i, 2 + i % 3) for i in range(3000)]
    old = b"a.example\t2\nb.example\t3\n" + b"".join(hosts)
    changed = [line if i % 40 else b"host%d.example/moved/\t4\n" % i
               for i, line in enumerate(hosts)]
    new = b"a.example\t4\n" + b"".join(changed) + b"new.example\t2\n"
    third = b"a.example\t3\n" + b"".join(changed) + b"new.example\t2\nthird.example\t4\n"
    return old, new, third


def feed(*args):
    subprocess.run([sys.executable, FEED_TOOL, *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def exchange(port, method, path, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                            source_address=(PROBE_ADDRESS, 0))
    try:
        connection.request(method, path, body=b"" if method == "POST" else None, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("Cache-Control")
    finally:
        connection.close()


def caching_failures(port):
    """What store 2 (latest 2, with the patch 1-to-2) gets wrong about caching."""
    client = {"X-QORA-Webmoat-Format": "1", "X-QORA-Webmoat-Supports-Patches": "Yes",
              "X-QORA-Webmoat-Version": "1"}
    rows = [("the query's 302", "POST", QUERY_PATH, client, 302, None),
            ("the patch", "GET", "/patches/1-to-2.update", client, 200, IMMUTABLE),
            ("the full feed", "GET", "/feeds/2.db", {}, 200, IMMUTABLE),
            ("a feed that is not there", "GET", "/feeds/9.db", {}, 404, None)]
    failures = []
    for name, method, path, headers, status, cache_control in rows:
        seen = exchange(port, method, path, headers)
        if seen != (status, cache_control):
            failures.append("%s: %r, expected %r" % (name, seen, (status, cache_control)))
    return failures


def log_records(path):
    with open(path, errors="replace") as f:
        return [json.loads(line) for line in f if line.strip()]


def log_failures(logs):
    """What the stores' access logs say that did not happen as the command's tests did."""
    failures = []
    library = {name: [(r["method"], r["version"], r["kind"], r["answer"], r["status"])
                      for r in log_records(path) if r["client"] == "127.0.0.1"]
               for name, path in logs.items()}
    if ("POST", "1", "query", "patch", 302) not in library["store2"]:
        failures.append("store 2 logged no query of version 1 answered with the patch")
    if ("GET", "1", "patch", "", 200) not in library["store2"]:
        failures.append("store 2 logged no download of the patch by version 1")
    if ("POST", "2", "query", "current", 200) not in library["store2"]:
        failures.append("store 2 logged no query of version 2 answered as current")
    if ("GET", "", "full", "", 200) not in library["store1"]:
        failures.append("store 1 logged no full download by a client without a version")
    if ("GET", "1", "full", "", 200) not in library["store3"]:
        failures.append("the pruned store logged no full download by version 1")
    if any(kind == "patch" for _, _, kind, _, _ in library["store3"]):
        failures.append("the pruned store handed out a patch")
    stats = json.loads(subprocess.run([sys.executable, FEED_TOOL, "stats", "--json", logs["store2"]],
                                      check=True, stdout=subprocess.PIPE).stdout)
    # The library and the driver's probe, both on version 2 at the end.
    expected = {"clients": {"2": 2}, "answers": {"patch": 2, "current": 1},
                "patch": {"complete": 1 + 1, "broken": 0, "failed": 0},
                "full": {"complete": 1, "broken": 0, "failed": 1}}
    seen = {"clients": stats["clients"]["versions"],
            "answers": {k: n for k, n in stats["answers"].items() if n},
            "patch": {k: stats["downloads"]["patch"][k] for k in ("complete", "broken", "failed")},
            "full": {k: stats["downloads"]["full"][k] for k in ("complete", "broken", "failed")}}
    if seen != expected:
        failures.append("stats of store 2's log: %r, expected %r" % (seen, expected))
    return failures


def with_tls(config, certificate, key):
    """The server block of a `webmoat-feed nginx` file, made to listen with TLS by hand:
    for the server that sends an http Location from https, which the tool refuses to
    write and an attacker or a careless hand would."""
    lines = []
    for line in config.splitlines():
        if line.startswith("    listen "):
            line = "%s ssl;\n    ssl_certificate %s;\n    ssl_certificate_key %s;" % (
                line.rstrip(";"), certificate, key)
        lines.append(line)
    return "\n".join(lines) + "\n"


class TlsStores:
    """The https servers of the run, all in the one nginx (see the module's comment)."""

    def __init__(self, folder, first, second):
        self.folder = folder
        self.includes, self.ports, self.urls = [], [], {}
        certificates = os.path.join(folder, "certificates")
        os.mkdir(certificates)
        self.authority = test_certificates.Authority("webmoat test CA")
        self.ca_der = self.authority.write_der(os.path.join(certificates, "ca.der"))
        stranger = test_certificates.Authority("webmoat untrusted CA")
        good = self.authority.issue(certificates, "localhost", "localhost")
        wrong_name = self.authority.issue(certificates, "wrong-name", "feeds.example")
        expired = self.authority.issue(certificates, "expired", "localhost",
                                       *test_certificates.expired_window())
        untrusted = stranger.issue(certificates, "untrusted", "localhost")
        self_signed = test_certificates.self_signed(certificates, "self-signed", "localhost")

        plain = self.port()
        self.plain_log = os.path.join(folder, "plain-copy.log")
        self.store("plain2", second, plain, access_log=self.plain_log)
        self.store("tls1", first, self.port(), good, "WEBMOAT_NGINX_HTTPS_URL_1")
        self.store("tls2", second, self.port(), good, "WEBMOAT_NGINX_HTTPS_URL_2")
        self.store("wrongname", second, self.port(), wrong_name, "WEBMOAT_NGINX_HTTPS_WRONG_NAME")
        self.store("expired", second, self.port(), expired, "WEBMOAT_NGINX_HTTPS_EXPIRED")
        self.store("untrusted", second, self.port(), untrusted, "WEBMOAT_NGINX_HTTPS_UNTRUSTED")
        self.store("selfsigned", second, self.port(), self_signed, "WEBMOAT_NGINX_HTTPS_SELF_SIGNED")
        self.store("tohttp", second, self.port(), good, "WEBMOAT_NGINX_HTTPS_TO_HTTP_LOCATION",
                   base_url="http://localhost:%d" % plain)
        bouncer = self.port()
        self.store("bounced", second, self.port(), good, "WEBMOAT_NGINX_HTTPS_TO_HTTP_REDIRECT",
                   base_url="https://localhost:%d" % bouncer)
        # The place the download is sent to, which sends it on to plain http.
        self.write("bouncer", "server {\n    listen 127.0.0.1:%d ssl;\n    ssl_certificate %s;\n"
                   "    ssl_certificate_key %s;\n    location / { return 302 http://localhost:%d$request_uri; }\n}\n"
                   % (bouncer, good[0], good[1], plain))

    def port(self):
        self.ports.append(nginx_server.free_port())
        return self.ports[-1]

    def write(self, name, text):
        path = os.path.join(self.folder, "feed-%s.conf" % name)
        with open(path, "w") as f:
            f.write(text)
        self.includes.append(path)

    def store(self, name, store, port, certificate=None, variable=None, base_url=None,
              access_log=None):
        path = os.path.join(self.folder, "feed-%s.conf" % name)
        args = ["nginx", store, "--listen", "127.0.0.1:%d" % port, "--name", name, "--output", path,
                "--access-log", access_log or os.path.join(self.folder, "%s-access.log" % name)]
        if base_url:
            args += ["--base-url", base_url]
        by_hand = certificate and base_url and base_url.startswith("http://")
        if certificate and not by_hand:
            args += ["--tls-certificate", certificate[0], "--tls-key", certificate[1]]
        feed(*args)
        with open(path) as f:
            config = f.read()
        os.remove(path)
        if by_hand:
            config = with_tls(config, *certificate)
        self.write(name, config)
        if variable:
            self.urls[variable] = "https://localhost:%d%s" % (port, QUERY_PATH)

    def plain_copy_asked(self):
        try:
            with open(self.plain_log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def trust(args, action, der):
    """Runs the trust helper in the test's prefix; the CA is trusted there only."""
    if not args.trust_helper:
        return
    windows_path = "Z:" + der.replace("/", "\\")
    subprocess.run([args.wine_env, "run", args.trust_helper, action, windows_path], check=True,
                   stdin=subprocess.DEVNULL)


def main():
    if "--" not in sys.argv:
        sys.exit("usage: run_with_nginx.py [--trust-helper EXE --wine-env SCRIPT] -- COMMAND [ARGS...]")
    parser = argparse.ArgumentParser()
    parser.add_argument("--trust-helper")
    parser.add_argument("--wine-env")
    args = parser.parse_args(sys.argv[1:sys.argv.index("--")])
    command = sys.argv[sys.argv.index("--") + 1:]
    with tempfile.TemporaryDirectory(prefix="webmoat-nginx-") as folder:
        old, new, third = texts()
        paths = {}
        for name, text in (("1.txt", old), ("2.txt", new), ("3.txt", third)):
            paths[name] = os.path.join(folder, name)
            with open(paths[name], "wb") as f:
                f.write(text)
        first, second = os.path.join(folder, "store-1"), os.path.join(folder, "store-2")
        os.mkdir(first)
        feed("publish", first, "1", paths["1.txt"])
        shutil.copytree(first, second)
        feed("publish", second, "2", paths["2.txt"], "--method", "lines")
        pruned = os.path.join(folder, "store-3")
        shutil.copytree(second, pruned)
        feed("publish", pruned, "3", paths["3.txt"], "--method", "lines")
        ports, includes, logs = [], [], {}
        for number, store in ((1, first), (2, second), (3, pruned)):
            ports.append(nginx_server.free_port())
            includes.append(os.path.join(folder, "feed-%d.conf" % number))
            name = "store%d" % number
            logs[name] = os.path.join(folder, "%s-access.log" % name)
            feed("nginx", store, "--listen", "127.0.0.1:%d" % ports[-1], "--name", name,
                 "--access-log", logs[name], "--output", includes[-1])
        tls = TlsStores(folder, first, second)
        os.mkdir(os.path.join(folder, "nginx"))
        server = nginx_server.Nginx(os.path.join(folder, "nginx"), includes + tls.includes)
        try:
            for port in ports + tls.ports:
                server.wait_for(port)
            feed("prune", pruned, "--keep", "1")  # the running configuration names 1-to-3
            failures = caching_failures(ports[1])
            env = dict(os.environ)
            for number, port in enumerate(ports, 1):
                env["WEBMOAT_NGINX_URL_%d" % number] = "http://127.0.0.1:%d%s" % (port, QUERY_PATH)
            env.update(tls.urls)
            trust(args, "add", tls.ca_der)
            try:
                code = subprocess.call(command, env=env)
            finally:
                trust(args, "remove", tls.ca_der)
        finally:
            server.stop()
        if code == 0:
            failures += log_failures(logs)
        for failure in failures:
            sys.stderr.write("run_with_nginx: %s\n" % failure)
        if failures:
            code = 1
        asked = tls.plain_copy_asked()
        if asked:
            sys.stderr.write("run_with_nginx: a downgrade reached the plain copy of store 2:\n" + asked)
            code = 1
        sys.exit(code)


if __name__ == "__main__":
    main()
