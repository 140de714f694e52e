#!/usr/bin/env python3
"""Runs a command while the scriptable HTTP test server listens on a free port.

    run_with_test_server.py [--log FILE] -- COMMAND [ARGS...]

The command finds the server through the environment:
    WEBMOAT_TEST_SERVER_PORT   the port on 127.0.0.1
    WEBMOAT_TEST_SERVER_URL    http://127.0.0.1:PORT
The exit status is the command's. The server is stopped (SIGTERM) afterwards, also when
the command fails. A Windows test program is given as
    scripts/wine-env.sh run path/to/test.exe ARGS
because a Wine program cannot wait for a Unix process: the driver has to start and stop
the server from the Linux side.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "http_test_server.py")
START_SECONDS = 20


def start_server(port_file, log):
    server = subprocess.Popen([sys.executable, SERVER, "--port-file", port_file],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            with open(port_file) as f:
                return server, int(f.read().strip())
        if server.poll() is not None:
            sys.exit("run_with_test_server: the test server exited with %d" % server.returncode)
        time.sleep(0.05)
    server.kill()
    sys.exit("run_with_test_server: the test server did not start")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--log", help="server log file (default: this program's stderr)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    log = open(args.log, "a") if args.log else sys.stderr
    with tempfile.TemporaryDirectory(prefix="webmoat-test-server-") as scratch:
        server, port = start_server(os.path.join(scratch, "port"), log)
        env = dict(os.environ, WEBMOAT_TEST_SERVER_PORT=str(port),
                   WEBMOAT_TEST_SERVER_URL="http://127.0.0.1:%d" % port)
        try:
            result = subprocess.call(command, env=env)
        finally:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    sys.exit(result)


if __name__ == "__main__":
    main()
