#!/usr/bin/env python3
"""Runs a command while test servers listen on free ports of 127.0.0.1.

    run_with_test_server.py [--publish VERSION=TEXT]... [--signing-key PRIVATE]
                            [--feed-dir DIR] [--log FILE] -- COMMAND [ARGS...]

Always started: the scriptable HTTP test server (http_test_server.py). The command
finds it through
    WEBMOAT_TEST_SERVER_PORT   its port
    WEBMOAT_TEST_SERVER_URL    http://127.0.0.1:PORT

With --publish or --feed-dir, also the reference feed server (tools/webmoat-feed-server)
on a directory of published versions: DIR, or a fresh one that is removed afterwards.
Each --publish runs `webmoat-feed publish DIR VERSION TEXT` first, in the order given
(so each version gets a patch from the one before), with the keys of WEBMOAT_KEYS_FILE;
with --signing-key each statement is signed with that private key.
The command then finds
    WEBMOAT_FEED_SERVER_PORT   its port
    WEBMOAT_FEED_SERVER_URL    http://127.0.0.1:PORT/Services/qfd.asmx/GetFile
    WEBMOAT_FEED_SERVER_DIR    the directory (a Linux path; Z: + the path under Wine)

The exit status is the command's. The servers are stopped (SIGTERM) afterwards, also
when the command fails. A Windows test program is given as
    scripts/wine-env.sh run path/to/test.exe ARGS
because a Wine program cannot wait for a Unix process: the servers have to be started
and stopped from the Linux side.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TEST_SERVER = os.path.join(HERE, "http_test_server.py")
FEED_TOOL = os.path.join(REPO, "tools", "webmoat-feed")
FEED_SERVER = os.path.join(REPO, "tools", "webmoat-feed-server")
QUERY_PATH = "/Services/qfd.asmx/GetFile"
START_SECONDS = 20


def fail(message):
    sys.exit("run_with_test_server: " + message)


def start(command, port_file, log):
    server = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=log)
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            with open(port_file) as f:
                return server, int(f.read().strip())
        if server.poll() is not None:
            fail("%s exited with %d" % (os.path.basename(command[1]), server.returncode))
        time.sleep(0.05)
    server.kill()
    fail("%s did not start" % os.path.basename(command[1]))


def stop(server):
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def publish(feed_dir, versions, signing_key):
    signing = ["--signing-key", signing_key] if signing_key else []
    for item in versions:
        version, equals, text = item.partition("=")
        if not equals:
            fail("--publish takes VERSION=TEXT, not %r" % item)
        run = subprocess.run([sys.executable, FEED_TOOL, "publish"] + signing
                             + [feed_dir, version, text], stdout=subprocess.DEVNULL)
        if run.returncode != 0:
            fail("publishing version %s failed" % version)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--publish", metavar="VERSION=TEXT", action="append", default=[])
    parser.add_argument("--signing-key", metavar="PRIVATE")
    parser.add_argument("--feed-dir", metavar="DIR")
    parser.add_argument("--log", help="server log file (default: this program's stderr)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    log = open(args.log, "a") if args.log else sys.stderr
    servers = []
    with tempfile.TemporaryDirectory(prefix="webmoat-test-servers-") as scratch:
        env = dict(os.environ)
        try:
            port_file = os.path.join(scratch, "test-server-port")
            server, port = start([sys.executable, TEST_SERVER, "--port-file", port_file],
                                 port_file, log)
            servers.append(server)
            env.update(WEBMOAT_TEST_SERVER_PORT=str(port),
                       WEBMOAT_TEST_SERVER_URL="http://127.0.0.1:%d" % port)

            if args.publish or args.feed_dir:
                feed_dir = args.feed_dir or os.path.join(scratch, "feeds")
                os.makedirs(feed_dir, exist_ok=True)
                publish(feed_dir, args.publish, args.signing_key)
                port_file = os.path.join(scratch, "feed-server-port")
                server, port = start([sys.executable, FEED_SERVER, feed_dir, "--port", "0",
                                      "--port-file", port_file], port_file, log)
                servers.append(server)
                env.update(WEBMOAT_FEED_SERVER_PORT=str(port),
                           WEBMOAT_FEED_SERVER_URL="http://127.0.0.1:%d%s" % (port, QUERY_PATH),
                           WEBMOAT_FEED_SERVER_DIR=os.path.abspath(feed_dir))

            result = subprocess.call(command, env=env)
        finally:
            for server in servers:
                stop(server)
    sys.exit(result)


if __name__ == "__main__":
    main()
