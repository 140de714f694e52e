#!/usr/bin/env python3
"""Runs a command while Debian's nginx serves two published stores on 127.0.0.1, each
through the configuration that `webmoat-feed nginx` writes:

    WEBMOAT_NGINX_URL_1   query URL of a store whose latest version is 1
    WEBMOAT_NGINX_URL_2   the same store once version 2 is published, with the patch
                          1-to-2 made from the line diff
    WEBMOAT_NGINX_URL_3   a store of versions 1, 2 and 3 whose configuration was made
                          at 3 (with the patch 1-to-3 in it), then pruned to version 3
                          while nginx runs, without a reload

    run_with_nginx.py -- scripts/wine-env.sh run path/to/test.exe ARGS

Version 1 holds a.example 2, b.example 3 and 3,000 other hosts; version 2 has
a.example 4, no b.example, new.example 2 and a few per cent of the others changed.
Version 3 is version 2 with a.example 3 and third.example 4. Afterwards the driver
checks in nginx's access log that the patch was downloaded, and that the pruned store
handed out its full feed and no missing file. The exit status is the command's, or 1
when a check of the log fails.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import nginx_server  # noqa: E402

FEED_TOOL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "webmoat-feed")
QUERY_PATH = "/Services/qfd.asmx/GetFile"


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


def main():
    if "--" not in sys.argv:
        sys.exit("usage: run_with_nginx.py -- COMMAND [ARGS...]")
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
        ports, includes = [], []
        for number, store in ((1, first), (2, second), (3, pruned)):
            ports.append(nginx_server.free_port())
            includes.append(os.path.join(folder, "feed-%d.conf" % number))
            feed("nginx", store, "--listen", "127.0.0.1:%d" % ports[-1], "--name",
                 "store%d" % number, "--output", includes[-1])
        os.mkdir(os.path.join(folder, "nginx"))
        server = nginx_server.Nginx(os.path.join(folder, "nginx"), includes)
        try:
            for port in ports:
                server.wait_for(port)
            feed("prune", pruned, "--keep", "1")  # the running configuration names 1-to-3
            env = dict(os.environ)
            for number, port in enumerate(ports, 1):
                env["WEBMOAT_NGINX_URL_%d" % number] = "http://127.0.0.1:%d%s" % (port, QUERY_PATH)
            code = subprocess.call(command, env=env)
        finally:
            server.stop()
        with open(server.access_log(), errors="replace") as f:
            log = f.read()
        if code == 0 and '"GET /patches/1-to-2.update HTTP/1.1" 200' not in log:
            sys.stderr.write("run_with_nginx: the patch 1-to-2 was never downloaded:\n" + log)
            code = 1
        if code == 0 and ('"GET /feeds/3.db HTTP/1.1" 200' not in log or '" 404 ' in log):
            sys.stderr.write("run_with_nginx: the pruned store did not hand out its full feed "
                             "alone:\n" + log)
            code = 1
        sys.exit(code)


if __name__ == "__main__":
    main()
